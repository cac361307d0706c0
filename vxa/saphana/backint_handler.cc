// The inquire and delete runs of the backint program, and the two settings
// of where their input and output files are made.
#include "vxa/saphana/backint_handler.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <utility>

#include "platform/common.h"
#include "platform/os.h"
#include "utils/exec_command.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/stringutils.h"

DEFINE_string(saphana_backint_input_file_dir, "/usr/bin/velmor/sap_hana/backint_input",
              "Location of directory to create SAP HANA backint input files");
DEFINE_string(saphana_backint_output_file_dir, "/usr/bin/velmor/sap_hana/backint_output",
              "Location of directory to create SAP HANA backint output files");

namespace saphana {

const char kSidFlag[] = "-u";
const char kFunctionFlag[] = "-f";
const char kParamfileFlag[] = "-p";
const char kInFileFlag[] = "-i";
const char kOutFileFlag[] = "-o";
const char kInquire[] = "inquire";
const char kDelete[] = "delete";
const char kEbid[] = "#EBID";
const char kLogDir[] = "/var/log/velmor/";
const char kEnvProgram[] = "/usr/bin/env";

namespace {

constexpr size_t kRandomPrefixLength = 10;

const std::set<std::string>& InquireKeywords() {
  static const std::set<std::string> keywords = {"#BACKUP", "#NOTFOUND", "#ERROR"};
  return keywords;
}

const std::set<std::string>& DeleteKeywords() {
  static const std::set<std::string> keywords = {"#DELETED", "#NOTDELETED", "#NOTFOUND",
                                                 "#ERROR"};
  return keywords;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool HoldsLineBreakOrNul(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

utils::Status LoggedErrno(int rc, const std::string& text) {
  const std::string message = text + " Error: " + std::to_string(rc);
  CLOG(ERROR) << message;
  return utils::Status::FromErrnoExcepshun(rc, message);
}

utils::Status LoggedGeneric(const std::string& message) {
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

// Creates dir and its missing ancestors with kRunDirectoryMode; 0 or a
// negative errno.
int MakeDirectories(const std::string& dir) {
  for (size_t pos = dir.find('/', 1); ; pos = dir.find('/', pos + 1)) {
    const std::string prefix = pos == std::string::npos ? dir : dir.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), kRunDirectoryMode) != 0 &&
        errno != EEXIST) {
      return -errno;
    }
    if (pos == std::string::npos) return 0;
  }
}

int WriteAllToFd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Reads the regular file at path (not through a link) into *text, bounded by
// kMaxBackintOutputBytes; 0 or a negative errno (-27 when it is too big).
int ReadBoundedFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    rc = -errno;
  } else if (!S_ISREG(st.st_mode)) {
    rc = -EINVAL;
  } else {
    text->clear();
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        rc = -errno;
        break;
      }
      if (n == 0) break;
      if (text->size() + static_cast<size_t>(n) > kMaxBackintOutputBytes) {
        rc = -EFBIG;
        break;
      }
      text->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return rc;
}

// The input file's text: one "#EBID" line per entry.
template <typename Entry>
std::string InputFileText(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) {
    text += std::string(kEbid) + " " + QuoteBackintToken(e.external_backup_id) + " " +
            QuoteBackintToken(e.file_name) + "\n";
  }
  return text;
}

template <typename Entry>
utils::Status WriteInputFile(const BackintHandler& handler, const std::string& path,
                             const BackintRunUser& user, const std::vector<Entry>& entries) {
  const std::string text = InputFileText(entries);
  int fd = -1;
  utils::Status status = handler.CreateAndSetPermissionsFile(path, user, &fd);
  if (!status.ok()) return status;
  int rc = WriteAllToFd(fd, text);
  if (::close(fd) != 0 && rc == 0) rc = -errno;
  if (rc != 0) return LoggedErrno(rc, "Failed to write into backint input file: " + path);
  return utils::Status::OK();
}

utils::Status ParseOutputFile(const BackintHandler& handler, const std::string& path,
                              const std::set<std::string>& keywords,
                              std::vector<BackintOutputRecord>* records) {
  records->clear();
  std::string text;
  const int rc = ReadBoundedFile(path, &text);
  if (rc != 0) return LoggedErrno(rc, "Failed to read from backint output file: " + path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > kMaxBackintOutputLineBytes) {
      return LoggedErrno(-EFBIG, "Failed to read from backint output file: " + path +
                                     " (a line exceeds " +
                                     std::to_string(kMaxBackintOutputLineBytes) + " bytes)");
    }
    const std::vector<std::string> tokens =
        TokenizeBackintLine(text.substr(start, end - start));
    start = end + 1;
    if (tokens.empty() || keywords.count(tokens[0]) == 0) continue;
    BackintOutputRecord record;
    record.status_keyword = tokens[0];
    if (tokens.size() == 2) {
      record.file_name = handler.RemoveEndingQuotes(tokens[1]);
    } else if (tokens.size() >= 3) {
      record.external_backup_id = handler.RemoveEndingQuotes(tokens[1]);
      record.file_name = handler.RemoveEndingQuotes(tokens[2]);
    }
    records->push_back(std::move(record));
  }
  return utils::Status::OK();
}

utils::Status WriteInput(const BackintHandler& handler, const std::string& path,
                         const BackintRunUser& user,
                         const std::vector<vxa::SapHanaInquireBackupFileRequestEntry>& entries) {
  return handler.CreateAndWriteIntoInquireInputFile(path, user, entries);
}

utils::Status WriteInput(const BackintHandler& handler, const std::string& path,
                         const BackintRunUser& user,
                         const std::vector<vxa::SapHanaDeleteBackupFileRequestEntry>& entries) {
  return handler.CreateAndWriteIntoDeleteInputFile(path, user, entries);
}

// One run; Inquire and Delete differ in names, function, input writer,
// parser and status table.
template <typename RequestEntry, typename ResponseEntry, typename StatusOf>
utils::Status Run(const BackintHandler& handler, const char* function,
                  const std::string& sid, const std::string& db_name,
                  const std::string& backint_path, const std::string& paramfile_path,
                  const std::vector<RequestEntry>& entries,
                  std::vector<ResponseEntry>* responses, StatusOf status_of) {
  BackintRunUser user;
  utils::Status status = handler.GetRunUser(sid, &user);
  if (!status.ok()) return status;
  for (const RequestEntry& e : entries) {
    if (HoldsLineBreakOrNul(e.file_name) || HoldsLineBreakOrNul(e.external_backup_id)) {
      return LoggedGeneric("Backint request entry holds a line break or NUL: " +
                           QuoteBackintToken(e.file_name));
    }
  }

  const std::string tid = std::to_string(os_gettid());
  const std::string fn(function);
  const std::string input_path = FLAGS_saphana_backint_input_file_dir + "/" +
                                 utils::RandomString(kRandomPrefixLength) + "_" + fn +
                                 "_input_" + tid;
  const std::string output_path = FLAGS_saphana_backint_output_file_dir + "/" +
                                  utils::RandomString(kRandomPrefixLength) + "_" + fn +
                                  "_output_" + tid;

  // Only files this run made are removed afterwards: a failed O_EXCL create
  // may have met a file that is not ours.
  std::string made_input, made_output;
  std::vector<BackintOutputRecord> records;
  status = [&]() -> utils::Status {
    int fd = -1;
    utils::Status s = handler.CreateAndSetPermissionsFile(output_path, user, &fd);
    if (!s.ok()) return s;
    ::close(fd);
    made_output = output_path;
    s = WriteInput(handler, input_path, user, entries);
    if (access(input_path.c_str(), F_OK) == 0 && s.GetErrnoCode() != -EEXIST) {
      made_input = input_path;
    }
    if (!s.ok()) return s;
    const std::string command = GetBackintCommand(db_name, sid, function, backint_path,
                                                  paramfile_path, input_path, output_path);
    s = handler.ExecuteBackintCommand(command, sid, tid);
    if (!s.ok()) {
      CLOG(ERROR) << "Failed to execute backint command: " << command;
      return s;
    }
    s = fn == kInquire ? handler.ParseInquireOutputFile(output_path, &records)
                       : handler.ParseDeleteOutputFile(output_path, &records);
    if (!s.ok()) CLOG(ERROR) << "Failed to parse output file backint";
    return s;
  }();
  handler.DeleteInputOutputFiles(made_input, made_output);
  if (!status.ok()) return status;

  for (const BackintOutputRecord& r : records) {
    ResponseEntry entry;
    entry.__set_file_name(r.file_name);
    entry.__set_external_backup_id(r.external_backup_id);
    entry.__set_status(status_of(r.status_keyword));
    responses->push_back(std::move(entry));
  }
  return utils::Status::OK();
}

}  // namespace

bool IsValidSapSid(const std::string& sid) {
  if (sid.size() != 3) return false;
  if (sid[0] < 'A' || sid[0] > 'Z') return false;
  for (size_t i = 1; i < sid.size(); ++i) {
    const char c = sid[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::vector<std::string> TokenizeBackintLine(const std::string& line) {
  std::vector<std::string> tokens;
  const size_t n = line.size();
  size_t s = 0;
  while (s < n) {
    // A token starts at the line's start or right after white space.
    if (IsSpace(line[s]) || (s > 0 && !IsSpace(line[s - 1]))) {
      ++s;
      continue;
    }
    size_t end = std::string::npos;  // one past the token
    if (line[s] == '"') {
      // The quoted text runs up to the first quote not written \" (an
      // escaped quote may close it too); the last closing candidate that is
      // followed by white space or the line's end wins.
      for (size_t i = s + 1; i < n; ++i) {
        if (line[i] != '"') continue;
        const bool escaped = i > s + 1 && line[i - 1] == '\\';
        if (i + 1 == n || IsSpace(line[i + 1])) end = i + 1;
        if (!escaped) break;
      }
    } else {
      size_t i = s;
      while (i < n && !IsSpace(line[i]) && line[i] != '"') ++i;
      if (i == n || IsSpace(line[i])) end = i;
    }
    if (end == std::string::npos) {
      ++s;
      continue;
    }
    tokens.push_back(line.substr(s, end - s));
    s = end;
  }
  return tokens;
}

std::string QuoteBackintToken(const std::string& value) {
  return "\"" + utils::Replace(value, "\"", "\\\"") + "\"";
}

std::string GetBackintCommand(const std::string& /*db_name*/, const std::string& sid,
                              const std::string& function, const std::string& backint_path,
                              const std::string& paramfile_path, const std::string& input_path,
                              const std::string& output_path) {
  const std::vector<std::string> words = {
      kEnvProgram,   "SAPSYSTEMNAME=" + sid,
      backint_path,  kSidFlag,
      sid,           kFunctionFlag,
      function,      kParamfileFlag,
      utils::Replace(paramfile_path, "$(SAPSYSTEMNAME)", sid),
      kInFileFlag,   input_path,
      kOutFileFlag,  output_path,
  };
  std::string command;
  for (const std::string& w : words) {
    if (!command.empty()) command += " ";
    command += platform::ShellQuote(w);
  }
  return command;
}

utils::Status BackintHandler::Inquire(
    const std::string& sid, const std::string& db_name, const std::string& backint_path,
    const std::string& paramfile_path,
    std::vector<vxa::SapHanaInquireBackupFileRequestEntry> entries,
    std::vector<vxa::SapHanaInquireBackupFileResponseEntry>* responses) const {
  return Run(*this, kInquire, sid, db_name, backint_path, paramfile_path, entries, responses,
             [this](const std::string& k) { return GetInquireBackintFileStatus(k); });
}

utils::Status BackintHandler::Delete(
    const std::string& sid, const std::string& db_name, const std::string& backint_path,
    const std::string& paramfile_path,
    std::vector<vxa::SapHanaDeleteBackupFileRequestEntry> entries,
    std::vector<vxa::SapHanaDeleteBackupFileResponseEntry>* responses) const {
  return Run(*this, kDelete, sid, db_name, backint_path, paramfile_path, entries, responses,
             [this](const std::string& k) { return GetDeleteBackintFileStatus(k); });
}

utils::Status BackintHandler::GetRunUser(const std::string& sid, BackintRunUser* user) const {
  if (!IsValidSapSid(sid)) {
    return LoggedGeneric("Invalid SAP system id (three of A-Z and 0-9, a letter first): " +
                         QuoteBackintToken(sid));
  }
  std::string name;
  utils::ToLower(sid, &name);
  name += kAdm;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16 * 1024);
  const int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    return LoggedGeneric("Unknown operating-system user " + name + " for SAP system " + sid);
  }
  if (found->pw_uid == 0) {
    return LoggedGeneric("Refusing to run backint as " + name + ": the user is root");
  }
  user->name = name;
  user->uid = found->pw_uid;
  user->gid = found->pw_gid;
  return utils::Status::OK();
}

utils::Status BackintHandler::ExecuteBackintCommand(const std::string& command,
                                                    const std::string& sid,
                                                    const std::string& log_suffix) const {
  CLOG(INFO) << "Executing backint command: " << command;
  if (!IsValidSapSid(sid)) {
    return LoggedGeneric("Invalid SAP system id (three of A-Z and 0-9, a letter first): " +
                         QuoteBackintToken(sid));
  }
  std::string user;
  utils::ToLower(sid, &user);
  user += kAdm;
  const std::string log_file = std::string(kLogDir) + "backint_execution_log_" + log_suffix;
  const pid_t pid = utils::misc::ExecWithRedirect(command, log_file, user, /*append=*/true);
  if (pid <= 0) {
    return LoggedGeneric("Failed to create child process for executing statement " + command);
  }
  int wait_status = 0;
  if (utils::misc::WaitForChild(pid, &wait_status) < 0) {
    return LoggedGeneric("Failed to get exit status of child process");
  }
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return utils::Status::OK();
    return LoggedGeneric("Failed to execute statement. Exit status " +
                         std::to_string(WEXITSTATUS(wait_status)));
  }
  if (WIFSIGNALED(wait_status)) {
    return LoggedGeneric("Child process killed by signal " +
                         std::to_string(WTERMSIG(wait_status)));
  }
  return LoggedGeneric("Failed to get exit status of child process");
}

utils::Status BackintHandler::CreateAndSetPermissionsFile(const std::string& path,
                                                          const BackintRunUser& user,
                                                          int* fd) const {
  CLOG(INFO) << "Creating and setting permissions for file: " << path;
  const std::string create_failed = "Failed to create backint input/output file: " + path;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    return LoggedErrno(-EINVAL, create_failed);
  }
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  int rc = MakeDirectories(dir);
  if (rc != 0) return LoggedErrno(rc, create_failed);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return LoggedErrno(-errno, create_failed);
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) {
    rc = -errno;
  } else if ((st.st_mode & S_IWOTH) != 0) {
    CLOG(ERROR) << "Backint input/output directory is writable by everyone: " << dir;
    rc = -EPERM;
  }
  int file_fd = -1;
  if (rc == 0) {
    file_fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kWriteMode);
    if (file_fd < 0) rc = -errno;
  }
  ::close(dir_fd);
  if (rc != 0) return LoggedErrno(rc, create_failed);
  if (::fchown(file_fd, user.uid, user.gid) != 0 || ::fchmod(file_fd, kWriteMode) != 0) {
    rc = -errno;
    ::close(file_fd);
    return LoggedErrno(rc, "Failed to assign permissions to backint input/output file: " + path);
  }
  *fd = file_fd;
  return utils::Status::OK();
}

utils::Status BackintHandler::CreateAndWriteIntoInquireInputFile(
    const std::string& path, const BackintRunUser& user,
    const std::vector<vxa::SapHanaInquireBackupFileRequestEntry>& entries) const {
  CLOG(INFO) << "Creating and writing into Backint Inquire Input File: " << path;
  return WriteInputFile(*this, path, user, entries);
}

utils::Status BackintHandler::CreateAndWriteIntoDeleteInputFile(
    const std::string& path, const BackintRunUser& user,
    const std::vector<vxa::SapHanaDeleteBackupFileRequestEntry>& entries) const {
  CLOG(INFO) << "Creating and writing into Backint Delete Input File: " << path;
  return WriteInputFile(*this, path, user, entries);
}

utils::Status BackintHandler::ParseInquireOutputFile(
    const std::string& path, std::vector<InquireBackupOutputFileEntity>* records) const {
  CLOG(INFO) << "Parsing SAP HANA Backint Inquire Call Output File: " << path;
  return ParseOutputFile(*this, path, InquireKeywords(), records);
}

utils::Status BackintHandler::ParseDeleteOutputFile(
    const std::string& path, std::vector<DeleteBackupOutputFileEntity>* records) const {
  CLOG(INFO) << "Parsing SAP HANA Backint Delete Call Output File: " << path;
  return ParseOutputFile(*this, path, DeleteKeywords(), records);
}

vxa::SapHanaInquireBackupFileStatusType::type BackintHandler::GetInquireBackintFileStatus(
    const std::string& keyword) const {
  using T = vxa::SapHanaInquireBackupFileStatusType;
  if (keyword == "#BACKUP") return T::BACKUP;
  if (keyword == "#NOTFOUND") return T::NOT_FOUND;
  if (keyword == "#ERROR") return T::ERROR;
  return T::UNKNOWN;
}

vxa::SapHanaDeleteBackupFileStatusType::type BackintHandler::GetDeleteBackintFileStatus(
    const std::string& keyword) const {
  using T = vxa::SapHanaDeleteBackupFileStatusType;
  if (keyword == "#DELETED") return T::DELETED;
  if (keyword == "#NOTDELETED") return T::NOT_DELETED;
  if (keyword == "#NOTFOUND") return T::NOT_FOUND;
  if (keyword == "#ERROR") return T::ERROR;
  return T::UNKNOWN;
}

std::string BackintHandler::RemoveEndingQuotes(std::string text) const {
  return utils::Replace(utils::UnQuote(text), "\\\"", "\"");
}

void BackintHandler::DeleteInputOutputFiles(const std::string& input_path,
                                            const std::string& output_path) const {
  CLOG(INFO) << "Deleting Input/Output Files. " << "Input File Name: " << input_path << " "
             << "Output File Name: " << output_path;
  if (!input_path.empty() && ::unlink(input_path.c_str()) != 0) {
    CLOG(ERROR) << "Failed to delete input file: " << input_path << " Error: " << -errno;
  }
  if (!output_path.empty() && ::unlink(output_path.c_str()) != 0) {
    CLOG(ERROR) << "Failed to delete output file: " << output_path << " Error: " << -errno;
  }
}

}  // namespace saphana

// Backint input and output files.
#include "saphana/backint/backint_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <boost/regex.hpp>

#include "saphana/backint/backint_defaults.h"
#include "saphana/backint/multi_process_logger.h"
#include "utils/filesystem.h"
#include "utils/stringutils.h"

namespace saphana {
namespace backint {

namespace {

constexpr char kBackintLogSource[] = "saphana/backint/backint_io";

// A token starts at the line's start or after white space and ends before
// white space or the line's end; quoted tokens are tried first, and inside
// one the escaped quote is tried before a single character, so that a quote
// written \" followed by a blank stays inside the token.
const boost::regex& TokenRegex() {
  static const boost::regex re(
      "(?:^|(?<=[[:space:]]))((\"(\\\\\"|[^\"])*\")|([^\"[:space:]]+))(?=[[:space:]]|$)",
      boost::regex::perl);
  return re;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int LastErrno() { return errno != 0 ? errno : EIO; }

// Checks the bounds of an input text: its size and every line's length.
utils::Status CheckInputBounds(const std::string& text, const std::string& what) {
  if (text.size() > kMaxInputBytes) {
    return utils::Status::FromErrnoExcepshun(
        -EFBIG, what + " exceeds the limit of " + std::to_string(kMaxInputBytes) + " bytes");
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > kMaxInputLineBytes) {
      return utils::Status::FromErrnoExcepshun(
          -EFBIG, what + " holds a line longer than " + std::to_string(kMaxInputLineBytes) +
                      " bytes");
    }
    start = end + 1;
  }
  return utils::Status::OK();
}

// Reads fd to its end, or until it has given more than kMaxInputBytes (the
// bounds check then refuses the text). 0 or a negative errno.
int ReadToEnd(int fd, std::string* raw) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -LastErrno();
    }
    if (n == 0) return 0;
    raw->append(buffer, static_cast<size_t>(n));
    if (raw->size() > kMaxInputBytes) return 0;
  }
}

// Standard input, each line followed by "\n", bounded as a file is.
utils::Status ReadStandardInput(std::string* text) {
  std::string raw;
  const int rc = ReadToEnd(STDIN_FILENO, &raw);
  if (rc != 0) return utils::Status::FromErrnoExcepshun(rc, "Not able to read standard input");
  utils::Status bounds = CheckInputBounds(raw, "Standard input");
  if (!bounds.ok()) return bounds;
  if (!raw.empty() && raw.back() != '\n') raw += '\n';
  *text = std::move(raw);
  return utils::Status::OK();
}

// An input file, read to its end: the size that stat reports tells nothing
// for a pipe, a character device or a /proc file. 0 or a negative errno.
int ReadInputFile(const std::string& path, std::string* raw) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -LastErrno();
  const int rc = ReadToEnd(fd, raw);
  ::close(fd);
  return rc;
}

// True when line[from, to) is only white space.
bool AllBlank(const std::string& line, size_t from, size_t to) {
  const std::string part = line.substr(from, to - from);
  return utils::IsSpaces(&part);
}

// One line cut into tokens, with what the cut tells about the line.
struct CutLine {
  std::vector<std::string> tokens;
  // Every non-blank character belongs to a token and the cut was complete.
  bool clean = true;
  // The first token starts at the line's first non-blank character.
  bool leading = false;
};

CutLine Cut(const std::string& line) {
  CutLine cut;
  size_t end = 0;  // where the previous token ended
  try {
    boost::sregex_iterator it(line.begin(), line.end(), TokenRegex());
    for (; it != boost::sregex_iterator(); ++it) {
      const size_t start = static_cast<size_t>(it->position());
      const bool gap_blank = AllBlank(line, end, start);
      if (!gap_blank) cut.clean = false;
      if (cut.tokens.empty()) cut.leading = gap_blank;
      cut.tokens.push_back(it->str(0));
      end = start + static_cast<size_t>(it->length());
    }
  } catch (const std::runtime_error& e) {
    // The regex library gives up on pathological input; the tokens found
    // up to there stand, but the line is not clean.
    BACKINT_LOG(WARNING) << "Tokenizing stopped: " << e.what();
    cut.clean = false;
    return cut;
  }
  if (!AllBlank(line, end, line.size())) cut.clean = false;
  return cut;
}

}  // namespace

int ValidateFile(const std::string& path, int mode, struct stat* st) {
  struct stat scratch;
  if (utils::filesystem::Stat(path, st != nullptr ? st : &scratch) != 0) {
    BACKINT_LOG(ERROR) << "File not found: " << path << " Error code -2";
    return -2;
  }
  if (::access(path.c_str(), mode) != 0) {
    BACKINT_LOG(ERROR) << "No sufficient access permissions. Access type: " << mode
                       << " Path: " << path << "Error code -1";
    return -1;
  }
  BACKINT_LOG(INFO) << "file exists with required permissions:" << path;
  return 0;
}

utils::Status ValidateOutputFile(const std::string& path) {
  if (!path.empty()) {
    const int r = ValidateFile(path, W_OK);
    if (r != 0) {
      BACKINT_LOG(ERROR) << "Invalid Output File provided. ERROR code: " << r;
      return utils::Status::FromErrnoExcepshun(r, "Invalid Output File provided.");
    }
  }
  BACKINT_LOG(INFO) << "output file validation success";
  return utils::Status::OK();
}

utils::Status ValidateInputFile(const std::string& path, std::string* text) {
  std::string input;
  if (path.empty()) {
    BACKINT_LOG(INFO) << "Input file not provided. Waiting for console input...";
    utils::Status s = ReadStandardInput(&input);
    if (!s.ok()) {
      BACKINT_LOG(ERROR) << s.Message();
      return s;
    }
  } else {
    struct stat st {};
    const int r = ValidateFile(path, R_OK, &st);
    if (r != 0) {
      BACKINT_LOG(ERROR) << "Invalid Input File provided. ERROR code: " << r;
      return utils::Status::FromErrnoExcepshun(r, "Invalid Input File provided.");
    }
    const bool regular = S_ISREG(st.st_mode);
    if (regular && static_cast<uint64_t>(st.st_size) > kMaxInputBytes) {
      const std::string message = "Input file " + path + " exceeds the limit of " +
                                  std::to_string(kMaxInputBytes) + " bytes";
      BACKINT_LOG(ERROR) << message;
      return utils::Status::FromErrnoExcepshun(-EFBIG, message);
    }
    if (!regular) {
      BACKINT_LOG(INFO) << "Input file " << path << " is no regular file; reading it to its end";
    }
    const int rc = ReadInputFile(path, &input);
    if (rc != 0) {
      BACKINT_LOG(ERROR) << "Not able to read input file " << path;
      return utils::Status::FromErrnoExcepshun(rc, "Not able to read input file " + path);
    }
    utils::Status bounds = CheckInputBounds(input, "Input file " + path);
    if (!bounds.ok()) {
      BACKINT_LOG(ERROR) << bounds.Message();
      return bounds;
    }
  }
  BACKINT_LOG(INFO) << "input file validation success";
  BACKINT_LOG(INFO) << "input file:\n" << input << "\n";
  *text = std::move(input);
  return utils::Status::OK();
}

std::vector<std::string> TokenizeQuotes(const std::string& line) { return Cut(line).tokens; }

bool TokenizeRequestLine(const std::string& line, std::vector<std::string>* tokens) {
  CutLine cut = Cut(line);
  tokens->clear();
  if (!cut.clean) return false;
  for (const std::string& token : cut.tokens) {
    if (token.find('\0') != std::string::npos) return false;
  }
  *tokens = std::move(cut.tokens);
  return true;
}

std::vector<std::string> FilterInputString(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!utils::IsSpaces(&line)) {
      const CutLine cut = Cut(line);
      const bool ignored = cut.leading && (cut.tokens[0] == "#SOFTWAREID" ||
                                           cut.tokens[0] == "#TOOLOPTION");
      if (!ignored) lines.push_back(std::move(line));
    }
    if (last) break;
    start = end + 1;
  }
  return lines;
}

std::string UnquoteToken(const std::string& token) {
  return utils::Replace(utils::UnQuote(token), "\\\"", "\"");
}

bool FitForOutput(const std::string& value, const std::string& what) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20) {
      BACKINT_LOG(ERROR) << what << " \"" << utils::ShowControlBytes(value, 256)
                         << "\" holds a control byte and is not written to the output";
      return false;
    }
  }
  return true;
}

std::string QuoteToken(const std::string& value) {
  return "\"" + utils::Replace(value, "\"", "\\\"") + "\"";
}

std::string OutputRecord(const std::string& keyword, const std::string& backup_id,
                         const std::string& path, const std::vector<std::string>& extra) {
  std::string line = keyword;
  if (!backup_id.empty()) line += " " + QuoteToken(backup_id);
  if (!path.empty()) line += " " + QuoteToken(path);
  for (const auto& e : extra) line += " " + e;
  return line + "\n";
}

std::string OutputHeader() {
  std::string version = ClusterUtils::GetVelmorVersion(FLAGS_velmor_agent_version_path);
  if (!FitForOutput(version, "The agent version of " + FLAGS_velmor_agent_version_path)) {
    version.clear();
  }
  return std::string("#SOFTWAREID ") + QuoteToken(kBackintVersion) + " " + QuoteToken(version) +
         "\n";
}

utils::Status WriteToOutputFile(const std::string& output, const std::string& path) {
  const std::string text = OutputHeader() + output;
  if (path.empty()) {
    BACKINT_LOG(INFO) << "Output file not specified. Writing to console.";
    if (!WriteAll(STDOUT_FILENO, text)) {
      const std::string message = "Failed to write the output to standard output";
      BACKINT_LOG(ERROR) << message;
      return utils::Status::FromErrnoExcepshun(-LastErrno(), message);
    }
    return utils::Status::OK();
  }
  BACKINT_LOG(INFO) << "Writing to file:" << path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = LastErrno();
    BACKINT_LOG(ERROR) << "Failed to open output file " << path;
    return utils::Status::FromErrnoExcepshun(-err, "Failed to open output file " + path);
  }
  if (!WriteAll(fd, text)) {
    const int err = LastErrno();
    ::close(fd);
    BACKINT_LOG(ERROR) << "Failed to write output file " << path;
    return utils::Status::FromErrnoExcepshun(-err, "Failed to write output file " + path);
  }
  if (::close(fd) != 0) {
    const int err = LastErrno();
    BACKINT_LOG(ERROR) << "Failed to close output file " << path;
    return utils::Status::FromErrnoExcepshun(-err, "Failed to close output file " + path);
  }
  return utils::Status::OK();
}

utils::Status GetBackupTypeFromFile(const std::string& name, kvsnapshot::BackupType::type* type) {
  static const struct {
    const char* part;
    kvsnapshot::BackupType::type type;
  } kTypes[] = {
      {"log_backup", kvsnapshot::BackupType::LOG},
      {"databackup_incremental", kvsnapshot::BackupType::INCREMENTAL},
      {"databackup_differential", kvsnapshot::BackupType::DIFFERENTIAL},
      {"databackup", kvsnapshot::BackupType::FULL},
  };
  for (const auto& t : kTypes) {
    if (utils::ContainsString(name, t.part)) {
      *type = t.type;
      return utils::Status::OK();
    }
  }
  BACKINT_LOG(ERROR) << "Invalid backup type for file: " << name;
  return utils::Status::FromGenericExcepshun("Invalid backup type for file: " + name);
}

}  // namespace backint
}  // namespace saphana

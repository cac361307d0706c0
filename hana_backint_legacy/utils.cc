#include "platform/common.h"
#include "hana_backint_legacy/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/exec_util.h"
#include "hana_backint_legacy/file_util.h"
#include "utils/stringutils.h"

namespace backint {

MVInfo ErrorVolume() {
  MVInfo info;
  info.mv_id = kErrorKeyword;
  info.mount_path = kErrorKeyword;
  info.num_channels = 1;
  return info;
}

}  // namespace backint

namespace utils {
namespace {

int Failure() { return errno != 0 ? -errno : -EIO; }

std::mutex g_random_mu;

}  // namespace

std::string SoftwareIdLine() {
  return std::string(backint::kSoftwareIdKeyword) + " \"" + backint::kBackintVersion + "\" \"" +
         backint::kVersionBanner + "\"";
}

bool FitsOutputLine(const std::string& value, const std::string& what) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20) {
      BACKINT_LOG(ERROR) << what << " \"" << ShowControlBytes(value, 256)
                         << "\" holds a control byte and is not written to the output";
      return false;
    }
  }
  return true;
}

namespace internal {

int CheckFileAccessWith(const std::string& path, int32_t mode,
                        const std::function<void()>& sleep_one_second, struct stat* st) {
  const int examined = filesystem::Stat(path, st);
  if (examined == -ENOENT || examined == -ENOTDIR) {
    BACKINT_LOG(INFO) << "File not found:" << path;
    return -2;
  }
  if (examined != 0) {
    // An I/O error, a stale handle or a timeout of the volume says nothing
    // about whether the file is there.
    BACKINT_LOG(ERROR) << "File " << path << " cannot be examined - Errno: " << examined;
    return -1;
  }
  if (access(path.c_str(), mode) == 0) {
    BACKINT_LOG(INFO) << "file exists with required permissions:" << path;
    return 0;
  }
  for (int i = 0; i < kAccessRetries; ++i) {
    sleep_one_second();
    BACKINT_LOG(INFO) << "Retrying for write access to file: " << path;
    if (access(path.c_str(), mode) == 0) {
      BACKINT_LOG(INFO) << "Access is fine for the file" << path << "after retry";
      return 0;
    }
  }
  BACKINT_LOG(INFO) << "No sufficient access permissions even after              retry. "
                    << "Access type: " << mode << " Path: " << path;
  return -4;
}

}  // namespace internal

int CheckFileAccess(const std::string& path, int32_t mode, struct stat* st) {
  return internal::CheckFileAccessWith(path, mode, [] { sleep(1); }, st);
}

int WriteOutput(const std::string& text, const std::string& path) {
  const std::string content = SoftwareIdLine() + "\n" + text;
  if (path.empty()) {
    BACKINT_LOG(INFO) << "Output file not specified. Writing to console.";
    errno = 0;
    if (fwrite(content.data(), 1, content.size(), stdout) != content.size() ||
        fflush(stdout) != 0) {
      const int rc = Failure();
      BACKINT_LOG(ERROR) << "Failed to write the output to standard output, errno " << rc;
      return rc;
    }
    return 0;
  }
  BACKINT_LOG(INFO) << "Writing to file:" << path;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      filesystem::kWrittenFileMode);
  if (fd < 0) {
    const int rc = Failure();
    BACKINT_LOG(ERROR) << "Failed to open output file " << path << ", errno " << rc;
    return rc;
  }
  int rc = filesystem::WriteAll(fd, content);
  if (close(fd) != 0 && rc == 0) rc = Failure();
  if (rc != 0) BACKINT_LOG(ERROR) << "Failed to write output file " << path << ", errno " << rc;
  return rc;
}

int ReadTextFile(const std::string& path, std::string* text) {
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) {
    const int rc = Failure();
    BACKINT_LOG(ERROR) << "Failed to open file " << path;
    return rc;
  }
  std::string content;
  char buffer[1024];
  errno = 0;
  while (fgets(buffer, sizeof(buffer), file) != nullptr) content += buffer;
  const int err = errno;
  const int indicator = ferror(file);
  const int close_rc = fclose(file);
  if (indicator != 0) {
    BACKINT_LOG(ERROR) << "Failed to read file " << path << " with error code: " << err << "."
                       << " Stream error indicator is set to " << indicator;
    return err != 0 ? -std::abs(err) : -EIO;
  }
  if (close_rc != 0) {
    BACKINT_LOG(ERROR) << "Failed to close file " << path << " with return code:  " << close_rc;
    return errno != 0 ? -std::abs(errno) : -EIO;
  }
  *text = std::move(content);
  return 0;
}

int FindMountEntry(const std::string& export_name, const std::string& mount_path,
                   const std::string& mount_table) {
  std::string content;
  const int rc = ReadTextFile(mount_table, &content);
  if (rc != 0) return rc;
  for (const std::string& line : Split(content, "\n")) {
    const std::vector<std::string> fields = Split(line, " ");
    if (fields.size() < 3) continue;
    if (fields[1] != mount_path) continue;
    if (fields[0] == export_name) return fields[2] == "nfs" ? 0 : 5;
    return 5;
  }
  return -1;
}

int MountPath(const std::string& mount_path) {
  struct stat st;
  if (filesystem::Stat(mount_path, &st) != 0) {
    BACKINT_LOG(ERROR) << "Mount directory path does not exist";
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    BACKINT_LOG(ERROR) << "Mount failed. Mount path exists but is not directory";
    return -1;
  }
  std::string output;
  const std::string command = std::string(kMountCommand) + " " + platform::ShellQuote(mount_path);
  const int rc = RunCommandWithTimeout(command, kMountTimeoutSeconds, &output);
  if (rc != 0) {
    BACKINT_LOG(ERROR) << "Mounting " << mount_path << " failed with error no. " << rc
                       << " and error " << output;
    return rc;
  }
  return 0;
}

double GetFreeSpaceFraction(const std::string& path) {
  struct statvfs buf;
  const int rc = filesystem::StatVFs(path, &buf);
  if (rc != 0) {
    BACKINT_LOG(ERROR) << "Could not perform statfs on path: " << path
                       << " , got error: " << rc;
    return 0;
  }
  if (buf.f_blocks == 0) {
    BACKINT_LOG(WARNING) << "Stat shows zero blocks for path: " << path << " , ignoring result";
    return 0;
  }
  return static_cast<double>(buf.f_bfree) / static_cast<double>(buf.f_blocks);
}

std::string FindDbForFile(const std::string& path, const backint::DatabaseMap& databases) {
  std::string answer = backint::kErrorKeyword;
  size_t best = std::string::npos;
  for (const auto& entry : databases) {
    const size_t pos = path.find("/" + entry.first + "/");
    if (pos == std::string::npos) continue;
    if (best == std::string::npos || pos < best) {
      answer = entry.first;
      best = pos;
    }
  }
  if (answer == backint::kErrorKeyword) BACKINT_LOG(INFO) << "Could not match file to DB";
  return answer;
}

backint::MVInfo GetDbConfigForFile(const std::string& path, const std::string& level,
                                   const backint::DatabaseMap& databases) {
  const size_t slash = path.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string fixed = level;
  if (fixed == backint::kNotFoundKeyword) {
    fixed = ContainsString(base, "log_backup") ? backint::kLevelLog : backint::kLevelComplete;
  } else if (fixed == backint::kLevelLog &&
             (ContainsString(base, "incremental_") || ContainsString(base, "differential_"))) {
    fixed = backint::kLevelComplete;
  }
  backint::DatabaseMap::const_iterator db;
  if (databases.size() == 1) {
    db = databases.begin();
  } else {
    const std::string name = FindDbForFile(path, databases);
    if (name == backint::kErrorKeyword) {
      BACKINT_LOG(ERROR) << "No database configured for the file:" << path;
      return backint::ErrorVolume();
    }
    db = databases.find(name);
    if (db == databases.end()) return backint::ErrorVolume();
  }
  if (fixed == backint::kLevelComplete) return db->second.data_mv;
  if (fixed == backint::kLevelLog) return db->second.log_mv;
  BACKINT_LOG(ERROR) << "Backup level other than 'COMPLETE' and 'Log' not supported.";
  return backint::ErrorVolume();
}

bool IsSendLogEnabled(bool send_for_data, bool send_for_log, const std::string& level) {
  if (level == backint::kLevelComplete) return send_for_data;
  if (level == backint::kLevelLog) return send_for_log;
  return false;
}

namespace {

bool AllBlank(const std::string& text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

}  // namespace

InputLine CutInputLine(const std::string& line) {
  // Inside quotes an escaped quote is tried before any other character, so
  // that it never ends the token.
  static const boost::regex kToken(
      R"re((?:^|(?<=[[:space:]]))((\"(\\\"|[^\"])*\")|([^\"[:space:]]+))(?=[[:space:]]|$))re",
      boost::regex::perl);
  InputLine cut;
  size_t end = 0;  // where the previous token ended
  try {
    boost::sregex_iterator it(line.begin(), line.end(), kToken);
    for (const boost::sregex_iterator last; it != last; ++it) {
      const size_t start = static_cast<size_t>(it->position());
      const bool gap_blank = AllBlank(line, end, start);
      if (!gap_blank) cut.clean = false;
      if (cut.tokens.empty()) cut.leading = gap_blank;
      cut.tokens.push_back(it->str(0));
      if (cut.tokens.back().find('\0') != std::string::npos) cut.clean = false;
      end = start + static_cast<size_t>(it->length());
    }
  } catch (const std::runtime_error& e) {
    // The matcher gave up on a pathological line; keep what was matched.
    BACKINT_LOG(WARNING) << "Tokenizing stopped: " << e.what();
    cut.clean = false;
    return cut;
  }
  if (!AllBlank(line, end, line.size())) cut.clean = false;
  return cut;
}

std::vector<std::string> TokenizeQuotes(const std::string& line) {
  return CutInputLine(line).tokens;
}

std::string UnquoteToken(const std::string& token) {
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    return token.substr(1, token.size() - 2);
  }
  return token;
}

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters) {
  return Split(text, delimiters);
}

void RemoveWhitespace(std::string* text) { StripWhitespace(text); }

std::string UnescapeQuotes(const std::string& text) { return Replace(text, "\\\"", "\""); }

bool IsPlainLevel(const std::string& name) {
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

std::string MakeReplicationOutput(const std::string& input, const std::string& backup_id) {
  std::string output;
  for (const std::string& line : Split(input, "\n")) {
    const InputLine cut = CutInputLine(line);
    const std::vector<std::string>& tokens = cut.tokens;
    if (tokens.empty() && cut.clean) continue;
    if (!cut.leading) {
      BACKINT_LOG(ERROR) << "Invalid input file.";
      return backint::kErrorKeyword;
    }
    if (tokens[0] == backint::kSoftwareIdKeyword) continue;
    if (tokens[0] == backint::kPipeKeyword || tokens[0] == backint::kFileKeyword) {
      if (tokens.size() < 2 || !cut.clean) {
        BACKINT_LOG(ERROR) << "Invalid input file.";
        return backint::kErrorKeyword;
      }
      const std::string path = UnquoteToken(tokens[1]);
      if (!FitsOutputLine(backup_id, "The backup id")) {
        output += std::string(backint::kErrorKeyword) + " \"" + path + "\"\n";
        continue;
      }
      output += std::string(backint::kSavedKeyword) + " \"" + backup_id + "\" \"" + path +
                "\" 0\n";
      continue;
    }
    BACKINT_LOG(INFO) << "Invalid input file type:" << tokens[0];
  }
  return output;
}

bool CreateFileIfParentExists(const std::string& path) {
  const std::string parent = filesystem::GetDirName(path);
  if (filesystem::GetNearestExistingAncestor(parent) != parent) return false;
  filesystem::CreateFile(path, 0660);
  return true;
}

int32_t GetRandomNumber(int32_t n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lock(g_random_mu);
  srand(static_cast<unsigned>(time(nullptr)));
  return rand() % n;
}

int32_t GetRandomNumberInRange(int32_t low, int32_t high) {
  return low + GetRandomNumber(high - low);
}

int32_t NextBackoff(const int32_t& current, const int32_t& maximum) {
  if (current <= 0 || current >= maximum) return maximum;
  const int64_t doubled = 2 * static_cast<int64_t>(current);
  const int64_t next = doubled + GetRandomNumber(static_cast<int32_t>(std::min<int64_t>(
                                     doubled, INT32_MAX)));
  return static_cast<int32_t>(std::min<int64_t>(maximum, next));
}

}  // namespace utils

// The rotating log of hana_backint_legacy.
//
// Every module writes its messages through the one process-wide Logger,
// g_logger, into a ring of ten files "<dir>/backint.log1" .. "backint.log10"
// reached through the symbolic link "<dir>/backint.log", which always names
// the file being written (dir is "/var/log/velmor/sap_hana"). A message is one
// LogRecord: construct it with a level, stream the record text into it, and
// its destructor writes the line. BACKINT_LOG(INFO) << "text" builds the
// record text convention: source base name, " : ", line, " ]\t", message.
//
// Line format: "<stamp>\tProcess: <pid> <function> BackupId: <backup id> \t
// <level>\t<record text>\n", the stamp from TimePointToLogString. A file
// started by rotation begins with "Writing in new file".
//
// Contract:
//  - Init prepares the names (canonical: the directory is resolved first, so
//    the link's target is compared with the ring by its real path), creates
//    the link to file 1 when there is none and any missing ring file, and
//    gives every ring file mode 0660 and the group sapsys (when that group
//    exists). It never creates the directory. A directory that is missing or
//    writable by every user is not used: every record then fails with -1.
//  - Write checks the size of the current file before every record; over the
//    limit it rotates to the next file of the ring (10 wraps to 1), truncating
//    it. Rotation is serialised between processes by the lock file
//    "backint.log.lock" and replaces the link atomically (rename). A link that
//    names a file outside the ring is pointed back at file 1; that foreign
//    file is never written or truncated.
//  - Each line is appended with one write to a descriptor opened O_APPEND,
//    so lines of several processes and threads interleave whole. Within one
//    process one mutex covers the check, the rotation, the write and the
//    in-memory copies.
//  - The logger keeps every line of this process (AllLogs) and the message of
//    its latest ERROR record (LastError); ERROR messages also go to standard
//    error. A record that cannot be written goes to standard error as
//    "Logging failed for <text>" and "Caused by: <reason>". Logging never
//    throws and never changes a caller's result.
// Results of RotateIfNeeded and Write: 0; -1 link or current file cannot be
// resolved or examined; -2 a write failed; -3 a file cannot be opened; -4 the
// link cannot be replaced.
#pragma once

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace backint {

constexpr char kLogDirectory[] = "/var/log/velmor/sap_hana";
constexpr char kLogLinkName[] = "backint.log";
constexpr int kLogRingSize = 10;
constexpr int32_t kDefaultMaxLogFileSize = 33554432;
// Longest function and backup id kept in a line.
constexpr size_t kLogIdFieldLength = 15;

class Logger {
 public:
  // Init("", "") on the fixed directory.
  Logger();
  // InitInDirectory(directory, "", "").
  explicit Logger(const std::string& directory);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Init(const std::string& function, const std::string& backup_id);
  // Init on another directory (tests, tools).
  void InitInDirectory(const std::string& directory, const std::string& function,
                       const std::string& backup_id);
  void SetMaxLogFileSize(int32_t bytes);
  int RotateIfNeeded();
  int Write(const std::string& level, const std::ostringstream& record);

  std::string AllLogs() const;
  std::string LastError() const;
  std::string LinkPath() const;
  // Ring file n, 1 to 10.
  std::string FilePath(int n) const;

 private:
  int RotateIfNeededLocked(std::string* current);
  // Points the link at target through a temporary link and rename.
  int ReplaceLinkLocked(const std::string& target);
  int RingIndex(const std::string& real_path) const;

  mutable std::mutex mu_;
  std::string link_path_;
  std::string lock_path_;
  std::string function_;
  std::string backup_id_;
  std::vector<std::string> file_paths_;
  std::string all_logs_;
  std::string last_error_;
  int32_t max_log_file_size_ = kDefaultMaxLogFileSize;
  bool usable_ = false;
  bool have_group_ = false;
  unsigned group_id_ = 0;
};

extern Logger g_logger;

class LogRecord {
 public:
  explicit LogRecord(const std::string& level);
  // Starts the text with the base name of file (no directory, no extension),
  // " : ", line and " ]\t".
  LogRecord(const char* level, const char* file, int line);
  ~LogRecord();
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  std::ostringstream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
  std::string level_;
};

// The text for a Write result, as written after "Caused by: ".
const char* LogFailureReason(int code);

}  // namespace backint

#define BACKINT_LOG(level) ::backint::LogRecord(#level, __FILE__, __LINE__).stream()

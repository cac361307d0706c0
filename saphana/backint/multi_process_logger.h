// The log of hana_backint: one size-limited ring of ten files shared by every
// process of the program, and the record object every message is written
// through.
// MultiProcessLogger implements logger::LoggerInterface
// (kvsnapshot/client/logger_interface.h), the sink the KV snapshot client is
// given.
//
// Layout: in one directory, the files <name>1 ... <name>10 and the symbolic
// link <name> naming the file being written. The directory is reached by its
// canonical path, so the ring's paths compare equal to what the link
// resolves to; it must exist and must not be writable by others (it is
// never created here). The files are mode 0660 with group sapsys (when that
// group exists); changing the mode or group of a file another user owns may
// fail and is ignored.
//
// Each record is one line appended with a single write to the file the link
// names, opened and closed for that record (no descriptor stays open), so
// lines of different threads and processes never interleave:
//   <local time %Y-%m-%d_%H:%M:%S.micros>\tProcess: <pid> <header> \t<level>\t<text>\n
// Before each record the current file's size is checked; once it is above
// the limit the writer takes the lock file <name>.lock (utils::ScopedFileLock),
// looks again, and rotates: the next file of the ring (after the tenth the
// first; a link naming a file outside the ring: that file itself) is
// truncated to the line "Writing in new file\n" and the link is replaced
// atomically (a new link renamed over the old one). Rotations of all
// processes and threads are thereby serialised and no writer sees the link
// missing.
//
// PrintLog returns 0 or: -1 the link or its file cannot be resolved or
// examined, -2 a write failed, -3 a file cannot be opened, -4 the link cannot
// be replaced. ERROR records also go to standard error (the text after the
// first "]\t"). logger::Log never loses a record: what the sink refuses, or
// a record made before a sink exists, goes to standard error.
//
// Record texts follow the form "<source> : <line> ]\t<message>"; BACKINT_LOG
// builds that prefix from the calling file's kBackintLogSource.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kvsnapshot/client/logger_interface.h"
#include "utils/status.h"

namespace logger {

// One record: write its text into stream(); the destructor delivers it.
class Log {
 public:
  Log(std::string level, std::shared_ptr<LoggerInterface> logger)
      : level_(std::move(level)), logger_(std::move(logger)) {}
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
  std::string level_;
  std::shared_ptr<LoggerInterface> logger_;
};

class MultiProcessLogger : public LoggerInterface {
 public:
  static constexpr int kRingSize = 10;

  // Prepares the ring files, the lock file and the link (an existing link is
  // kept: it names the current file of earlier runs). Fails when the
  // directory cannot be resolved, is not a directory, is writable by others,
  // or the link can be neither created nor found.
  static utils::Status Create(const std::string& directory, const std::string& file_name,
                              const std::string& header, int64_t max_log_file_size,
                              std::shared_ptr<MultiProcessLogger>* out);

  int PrintLog(const std::string& level, const std::string& text) override;
  // Rotates when the current file is above the limit; codes as PrintLog.
  int SetCorrectLogFile();
  // Not safe while other threads log.
  void SetMaxLogFileSize(int64_t bytes) { max_log_file_size_ = bytes; }

  const std::string& link_path() const { return link_path_; }
  const std::vector<std::string>& log_files() const { return log_files_; }
  const std::string& lock_path() const { return lock_path_; }

 private:
  MultiProcessLogger() = default;

  std::string link_path_;
  std::vector<std::string> log_files_;
  std::string lock_path_;
  std::string header_;
  std::string pid_;
  int64_t max_log_file_size_ = 0;
};

// The text reported on standard error for a PrintLog code.
std::string LogFailureReason(int code);

}  // namespace logger

namespace saphana {
namespace backint {

// The program's log, set once by main before any other thread starts; empty
// until then (records then go to standard error).
extern std::shared_ptr<logger::MultiProcessLogger> multi_process_logger;

// 32 MiB, the limit of every file of the ring.
constexpr int64_t kMaxLogFileSize = 33554432;

}  // namespace backint
}  // namespace saphana

#define BACKINT_LOG(level)                                                            \
  ::logger::Log(#level, ::saphana::backint::multi_process_logger).stream()            \
      << kBackintLogSource << " : " << __LINE__ << " ]\t"

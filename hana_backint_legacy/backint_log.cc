/*
 * Formats log records and appends them to the current file of a ring, moving to the next file when
 * that one has grown too large. A LogRecord collects text in its stream, and its destructor hands
 * it to g_logger.Write, which finds the current file through RotateIfNeededLocked, opens it,
 * appends one line and closes it again. InitInDirectory fills the paths and flags these steps
 * read, and both constructors lead to it. The shared state is guarded by mu_, which the methods
 * ending in Locked expect to be held already.
 */
#include "hana_backint_legacy/backint_log.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "hana_backint_legacy/file_util.h"
#include "hana_backint_legacy/time_util.h"

namespace backint {

Logger g_logger;

namespace {

constexpr char kNewFileLine[] = "Writing in new file\n";
constexpr char kLogGroup[] = "sapsys";
constexpr mode_t kLogFileMode = 0660;

// Writes all of text to fd; false on failure (a short count without errno
// included).
bool WriteAll(int fd, const std::string& text) {
  return ::utils::filesystem::WriteAll(fd, text) == 0;
}

// Bypasses g_logger, so it can be called while mu_ is held; a log record made there would wait for
// the same mutex.
void WriteToStderr(const std::string& text) {
  if (!WriteAll(STDERR_FILENO, text)) {
    // Nothing more can be done for this text.
  }
}

bool RealPath(const std::string& path, std::string* out) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return false;
  *out = buffer;
  return true;
}

// The base name of a source path without its extension.
std::string SourceBaseName(const char* file) {
  std::string name = file != nullptr ? file : "";
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // The first dot counts, so "/src/a.tab.cc" gives "a". A name that begins with a dot, such as
  // ".x.cc", is kept whole.
  const size_t dot = name.find('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Holds an exclusive flock on the ring's lock file for its lifetime; when the
// file cannot be opened it holds nothing (rotation then runs unserialised).
class RingLock {
 public:
  RingLock(const std::string& path, bool have_group, gid_t group) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
    if (fd_ < 0) return;
    struct stat st;
    // The mode given to open is cut by the umask, so the owner sets it again in full. A process of
    // another user leaves the file as it is.
    if (fstat(fd_, &st) == 0 && st.st_uid == geteuid()) {
      (void)fchmod(fd_, kLogFileMode);
      if (have_group) (void)!fchown(fd_, static_cast<uid_t>(-1), group);
    }
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RingLock() {
    if (fd_ >= 0) close(fd_);  // releases the flock
  }
  // A copy would close the same descriptor a second time and drop the lock early.
  RingLock(const RingLock&) = delete;
  RingLock& operator=(const RingLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

Logger::Logger() { Init("", ""); }

Logger::Logger(const std::string& directory) { InitInDirectory(directory, "", ""); }

void Logger::Init(const std::string& function, const std::string& backup_id) {
  InitInDirectory(kLogDirectory, function, backup_id);
}

void Logger::InitInDirectory(const std::string& directory, const std::string& function,
                             const std::string& backup_id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string dir = directory;
  std::string canonical;
  if (RealPath(directory, &canonical)) dir = canonical;
  link_path_ = dir + "/" + kLogLinkName;
  lock_path_ = link_path_ + ".lock";
  file_paths_.clear();
  for (int n = 1; n <= kLogRingSize; ++n) file_paths_.push_back(link_path_ + std::to_string(n));

  struct stat st;
  usable_ = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (usable_ && (st.st_mode & S_IWOTH) != 0) {
    usable_ = false;
    WriteToStderr("Log directory " + dir + " is writable by every user; not logging there\n");
  }

  have_group_ = false;
  struct group gr;
  struct group* found = nullptr;
  char buffer[4096];
  // getgrnam_r also returns 0 when there is no such group, and only found tells the two cases
  // apart.
  if (getgrnam_r(kLogGroup, &gr, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
    have_group_ = true;
    group_id_ = found->gr_gid;
  }

  if (usable_) {
    (void)symlink(file_paths_[0].c_str(), link_path_.c_str());  // an existing link stays
    // Existing content is kept, as O_TRUNC is absent. A file that cannot be opened is passed over,
    // since rotation tries to create it again when its turn comes.
    for (const std::string& path : file_paths_) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
      if (fd < 0) continue;
      struct stat fst;
      if (fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode)) {
        (void)fchmod(fd, kLogFileMode);
        if (have_group_) (void)!fchown(fd, static_cast<uid_t>(-1), group_id_);
      }
      close(fd);
    }
  }
  function_ = function.substr(0, kLogIdFieldLength);
  backup_id_ = backup_id.substr(0, kLogIdFieldLength);
  all_logs_.clear();
  last_error_.clear();
  // An earlier limit is lost here, so SetMaxLogFileSize has to come after Init.
  max_log_file_size_ = kDefaultMaxLogFileSize;
}

void Logger::SetMaxLogFileSize(int32_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  max_log_file_size_ = bytes;
}

int Logger::RingIndex(const std::string& real_path) const {
  for (size_t i = 0; i < file_paths_.size(); ++i) {
    if (file_paths_[i] == real_path) return static_cast<int>(i);
  }
  return -1;
}

int Logger::ReplaceLinkLocked(const std::string& target) {
  const std::string temp = link_path_ + ".new." + std::to_string(getpid());
  (void)unlink(temp.c_str());
  // symlink does not replace an existing name. That is why a leftover is unlinked first and why
  // the new link gets a temporary name before rename moves it into place.
  if (symlink(target.c_str(), temp.c_str()) != 0) return -4;
  if (rename(temp.c_str(), link_path_.c_str()) != 0) {
    (void)unlink(temp.c_str());
    return -4;
  }
  return 0;
}

int Logger::RotateIfNeeded() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string current;
  return RotateIfNeededLocked(&current);
}

// Needs mu_ held. The first size check runs without the ring lock, so that the usual call stays
// cheap; only when a change seems due is the lock taken and everything examined again. current is
// set only when the result is 0.
int Logger::RotateIfNeededLocked(std::string* current) {
  if (!usable_) return -1;
  std::string real;
  struct stat st;
  if (!RealPath(link_path_, &real) || stat(real.c_str(), &st) != 0) return -1;
  int index = RingIndex(real);
  // A file exactly at the limit is still used: with the default, 33554432 bytes stay and 33554433
  // rotate. The check comes before the write, so a file can pass the limit with its last record.
  if (index >= 0 && st.st_size <= static_cast<off_t>(max_log_file_size_)) {
    *current = real;
    return 0;
  }

  RingLock ring_lock(lock_path_, have_group_, group_id_);
  // Another process may have rotated while this one waited for the lock.
  if (!RealPath(link_path_, &real) || stat(real.c_str(), &st) != 0) return -1;
  index = RingIndex(real);
  if (index < 0) {
    // The link names a file outside the ring: go back to the ring's first
    // file and leave the foreign one alone.
    const int rc = ReplaceLinkLocked(file_paths_[0]);
    if (rc != 0) return rc;
    *current = file_paths_[0];
    return 0;
  }
  // Without this second check, a process that had waited would rotate once more and truncate a
  // further file although the new one has room.
  if (st.st_size <= static_cast<off_t>(max_log_file_size_)) {
    *current = real;
    return 0;
  }
  // Index 9 is "backint.log10", and (9 + 1) % 10 = 0 leads back to "backint.log1".
  const std::string& next = file_paths_[(index + 1) % kLogRingSize];
  const int fd =
      open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return -3;
  struct stat fst;
  if (fstat(fd, &fst) == 0 && fst.st_uid == geteuid()) {
    (void)fchmod(fd, kLogFileMode);
    if (have_group_) (void)!fchown(fd, static_cast<uid_t>(-1), group_id_);
  }
  // The link moves only after the new file is ready. If opening or writing fails, it still names
  // the old file, and the next record tries the rotation again.
  const bool written = WriteAll(fd, kNewFileLine);
  close(fd);
  if (!written) return -2;
  const int rc = ReplaceLinkLocked(next);
  if (rc != 0) return rc;
  *current = next;
  return 0;
}

int Logger::Write(const std::string& level, const std::ostringstream& record) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string current;
  const int rc = RotateIfNeededLocked(&current);
  if (rc != 0) return rc;
  // current is a ring file reached by its real path: no link to follow.
  const int fd = open(current.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -3;

  const std::string text = record.str();
  std::string line = utils::TimePointToLogString(std::chrono::system_clock::now());
  line += "\tProcess: ";
  line += std::to_string(getpid());
  line += " ";
  line += function_;
  line += " BackupId: ";
  line += backup_id_;
  line += " \t";
  line += level;
  line += "\t";
  line += text;
  all_logs_ += line;
  all_logs_ += "\n";
  line += "\n";
  bool ok = WriteAll(fd, line);

  if (level == "ERROR") {
    // For "backup : 12 ]\tdisk full" this keeps "disk full". A record made with a level alone gets
    // no such mark and is kept whole.
    const size_t pos = text.find("]\t");
    last_error_ = pos == std::string::npos ? text : text.substr(pos + 2);
    WriteToStderr(last_error_ + "\n");
  }
  // Some file systems report a failed write only at close, so this result counts too.
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -2;
}

std::string Logger::AllLogs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return all_logs_;
}

std::string Logger::LastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

std::string Logger::LinkPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return link_path_;
}

std::string Logger::FilePath(int n) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (n < 1 || n > static_cast<int>(file_paths_.size())) return "";
  return file_paths_[n - 1];
}

const char* LogFailureReason(int code) {
  switch (code) {
    case -1:
      return "Couldn't access symlink or the real logfile";
    case -2:
      return "Couldn't write to file";
    case -3:
      return "Couldn't open file for writing";
    case -4:
      return "Couldn't create symlink to new logfile";
    default:
      return "Unknown logging failure";
  }
}

LogRecord::LogRecord(const std::string& level) : level_(level) {}

LogRecord::LogRecord(const char* level, const char* file, int line) : level_(level) {
  stream_ << SourceBaseName(file) << " : " << line << " ]\t";
}

// With BACKINT_LOG the record is a temporary, so the line is written at the end of that statement.
// An exception leaving a destructor would end the process, hence the catch around everything.
LogRecord::~LogRecord() {
  try {
    const int rc = g_logger.Write(level_, stream_);
    if (rc != 0) {
      WriteToStderr("Logging failed for " + stream_.str() + "\n");
      WriteToStderr(std::string("Caused by: ") + LogFailureReason(rc) + "\n");
    }
  } catch (...) {
    // A record that cannot even be formatted is dropped; logging never throws.
  }
}

}  // namespace backint

// The shared log ring of hana_backint and its record object.
#include "saphana/backint/multi_process_logger.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "utils/scoped_file_lock.h"
#include "utils/time_util.h"

namespace saphana {
namespace backint {

// Appends log records to one of ten ring files through a symbolic link, and moves the link to the
// next file when the current one is too large. A Log object collects text and hands it to its sink
// in the destructor. PrintLog first lets SetCorrectLogFile check the size and rotate, then opens
// whatever the link names and appends one line. The ring's state lives in the file system, so
// processes share it through the link and the lock file.
std::shared_ptr<logger::MultiProcessLogger> multi_process_logger;

}  // namespace backint
}  // namespace saphana

namespace logger {

namespace {

constexpr mode_t kLogFileMode = 0660;
constexpr char kLogGroup[] = "sapsys";
constexpr char kNewFileLine[] = "Writing in new file\n";

// Writes all of text to fd; false on any failure.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void WriteStderr(const std::string& text) { (void)WriteAll(STDERR_FILENO, text); }

// The gid of group sapsys, or -1 when the host has no such group.
gid_t LogGroupId() {
  struct group grp;
  struct group* result = nullptr;
  // An entry too large for this buffer makes getgrnam_r fail, which is handled like a host without
  // the group.
  std::vector<char> buffer(16384);
  if (::getgrnam_r(kLogGroup, &grp, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr) {
    return static_cast<gid_t>(-1);
  }
  return grp.gr_gid;
}

// Gives an open ring file its mode and group. Either may fail for a file of
// another user; the file is usable as it is then.
void SetLogFileOwnership(int fd) {
  (void)::fchmod(fd, kLogFileMode);
  const gid_t gid = LogGroupId();
  // An owner of -1 leaves the owner as it is, so this changes the group alone.
  if (gid != static_cast<gid_t>(-1)) (void)::fchown(fd, static_cast<uid_t>(-1), gid);
}

// Creates path when missing (never truncates an existing file, never
// follows a link at it) and sets its mode and group.
void PrepareRingFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return;
  // The mode passed to open is reduced by the umask and ignored for an existing file, so the mode
  // is set again through the descriptor.
  SetLogFileOwnership(fd);
  ::close(fd);
}

int ResolveAndSize(const std::string& link, std::string* real, int64_t* size) {
  char buffer[PATH_MAX];
  if (::realpath(link.c_str(), buffer) == nullptr) return -1;
  struct stat st;
  if (::stat(buffer, &st) != 0) return -1;
  *real = buffer;
  *size = st.st_size;
  return 0;
}

// Process id, thread id and a counter keep two rotations from choosing the same temporary name,
// e.g. log.new.100.101.0 and then log.new.100.101.1.
std::string UniqueTempLinkName(const std::string& link) {
  static std::atomic<uint64_t> counter{0};
  return link + ".new." + std::to_string(::getpid()) + "." +
         std::to_string(static_cast<long>(::syscall(SYS_gettid))) + "." +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

std::string LogFailureReason(int code) {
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
      return "";
  }
}

Log::~Log() {
  const std::string text = stream_.str();
  if (logger_) {
    const int rc = logger_->PrintLog(level_, text);
    if (rc != 0) {
      WriteStderr("Logging failed for " + text + "\n" + "Caused by: " + LogFailureReason(rc) +
                  "\n");
    }
    return;
  }
  WriteStderr(std::string("Couldn't find a logger to use. Defaulting to std::err.") +
              "Logging failed for: " + text + "\n");
}

utils::Status MultiProcessLogger::Create(const std::string& directory,
                                         const std::string& file_name, const std::string& header,
                                         int64_t max_log_file_size,
                                         std::shared_ptr<MultiProcessLogger>* out) {
  char buffer[PATH_MAX];
  if (::realpath(directory.c_str(), buffer) == nullptr) {
    return utils::Status::FromErrnoExcepshun(-(errno != 0 ? errno : EIO),
                                             "Cannot resolve log directory " + directory);
  }
  std::string dir = buffer;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return utils::Status::FromErrnoExcepshun(-ENOTDIR, "Log directory " + dir +
                                                           " is not a directory");
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    return utils::Status::FromErrnoExcepshun(-EPERM, "Log directory " + dir +
                                                         " is writable by others");
  }
  // realpath ends in a slash only for the root: "/" stays as it is, while "/a" becomes "/a/".
  if (dir.back() != '/') dir += '/';
  std::shared_ptr<MultiProcessLogger> log(new MultiProcessLogger());
  log->link_path_ = dir + file_name;
  log->lock_path_ = log->link_path_ + ".lock";
  log->header_ = header;
  log->pid_ = std::to_string(::getpid());
  log->max_log_file_size_ = max_log_file_size;
  for (int i = 1; i <= kRingSize; ++i) {
    log->log_files_.push_back(log->link_path_ + std::to_string(i));
  }
  for (const auto& f : log->log_files_) PrepareRingFile(f);
  PrepareRingFile(log->lock_path_);
  // EEXIST counts as success: an earlier run, or a process starting at the same moment, has
  // already made the link. The target is the ring file's absolute path, the form SetCorrectLogFile
  // later compares with the resolved link.
  if (::symlink(log->log_files_[0].c_str(), log->link_path_.c_str()) != 0 && errno != EEXIST) {
    return utils::Status::FromErrnoExcepshun(-(errno != 0 ? errno : EIO),
                                             "Cannot create log link " + log->link_path_);
  }
  *out = std::move(log);
  return utils::Status::OK();
}

int MultiProcessLogger::SetCorrectLogFile() {
  std::string real;
  int64_t size = 0;
  if (ResolveAndSize(link_path_, &real, &size) != 0) return -1;
  // The size is tested before a record is added, so a file may end above the limit: with a limit
  // of 100, a file of 100 bytes still takes the next record and one of 101 rotates.
  if (size <= max_log_file_size_) return 0;

  utils::ScopedFileLock lock(lock_path_);
  // Without the lock the record still goes into the current file; the next
  // record tries the rotation again.
  if (lock.Lock() != 0) return 0;
  // Another writer may have rotated while this one waited.
  if (ResolveAndSize(link_path_, &real, &size) != 0) return -1;
  if (size <= max_log_file_size_) return 0;

  std::string next = real;
  for (size_t k = 0; k < log_files_.size(); ++k) {
    if (log_files_[k] == real) {
      // With ten files, index 0 (file 1) leads to index 1, and index 9 (file 10) leads to (9 + 1)
      // % 10 = 0, file 1 again, whose old records are then truncated.
      next = log_files_[(k + 1) % log_files_.size()];
      break;
    }
  }
  const int fd =
      ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return -3;
  SetLogFileOwnership(fd);
  // The next file is emptied and marked before the link moves to it. If a step up to the rename
  // fails, the link still names the previous file and the next record tries again.
  const bool written = WriteAll(fd, kNewFileLine);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return -2;

  const std::string temp = UniqueTempLinkName(link_path_);
  if (::symlink(next.c_str(), temp.c_str()) != 0) return -4;
  if (::rename(temp.c_str(), link_path_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return -4;
  }
  return 0;
}

int MultiProcessLogger::PrintLog(const std::string& level, const std::string& text) {
  const int rc = SetCorrectLogFile();
  if (rc != 0) return rc;
  // O_APPEND places each write at the current end, so writers sharing the file don't overwrite one
  // another.
  const int fd = ::open(link_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return -3;
  const std::string line = utils::TimePointToString(std::chrono::system_clock::now(), true) +
                           "\tProcess: " + pid_ + " " + header_ + " \t" + level + "\t" + text +
                           "\n";
  const bool written = WriteAll(fd, line);
  const bool closed = ::close(fd) == 0;
  if (level == "ERROR") {
    const size_t mark = line.find("]\t");
    // The echo drops everything up to and including the first "]\t": "src : 7 ]\tDisk full" shows
    // as "Disk full". It happens even if the write to the file failed; the earlier returns leave
    // the report to Log.
    WriteStderr(mark == std::string::npos ? line : line.substr(mark + 2));
  }
  return written && closed ? 0 : -2;
}

}  // namespace logger

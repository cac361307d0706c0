#include "vxa/oracle/channel/leftover_segments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utils/log.h"
#include "utils/stringutils.h"

namespace oracle {
namespace {

using Clock = std::chrono::steady_clock;

// The whole of a small /proc file; empty when it cannot be read.
std::string ReadProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
    if (out.size() > (1 << 20)) break;  // no helper's command line is this long
  }
  close(fd);
  return out;
}

// The value of --shared_memory_name in a NUL-separated command line
// ("--shared_memory_name B" or "--shared_memory_name=B"); empty when absent.
std::string SharedMemoryNameOf(const std::string& cmdline) {
  const std::string flag = kSharedMemoryNameFlag;
  std::vector<std::string> words;
  size_t at = 0;
  while (at < cmdline.size()) {
    const size_t end = cmdline.find('\0', at);
    words.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == flag && i + 1 < words.size()) return words[i + 1];
    if (words[i].compare(0, flag.size() + 1, flag + "=") == 0) {
      return words[i].substr(flag.size() + 1);
    }
  }
  return "";
}

// What the scan learnt of one process.
enum class Seen { kPending, kNoWriter, kWriter, kUnread };

struct Process {
  std::string pid;
  uid_t owner = 0;  // from the listing; the scan's own look replaces it
  Seen seen = Seen::kPending;
  std::string base;  // kWriter: the base name it writes
};

// Shared by the sweep and its scanning thread, which may outlive the sweep
// when a read blocks.
struct Scan {
  std::string proc_dir;
  dev_t helper_dev = 0;
  ino_t helper_ino = 0;
  Clock::time_point deadline;

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<Process> processes;  // under mutex
  size_t looked_at = 0;            // processes the first pass finished, under mutex
};

// One look at process i: its executable, then its owner and command line.
// Returns true when the command line read empty (to be read once more).
bool LookAt(Scan* scan, size_t i, bool last_look) {
  std::string pid;
  {
    std::lock_guard<std::mutex> lock(scan->mutex);
    pid = scan->processes[i].pid;
  }
  const std::string at = scan->proc_dir + "/" + pid;
  struct stat exe;
  struct stat process;
  Process seen;
  if (stat((at + "/exe").c_str(), &exe) != 0 || exe.st_dev != scan->helper_dev ||
      exe.st_ino != scan->helper_ino || stat(at.c_str(), &process) != 0) {
    seen.seen = Seen::kNoWriter;
  } else {
    seen.owner = process.st_uid;
    const std::string cmdline = ReadProcFile(at + "/cmdline");
    if (cmdline.empty()) {
      seen.seen = last_look ? Seen::kUnread : Seen::kPending;
    } else {
      seen.base = SharedMemoryNameOf(cmdline);
      seen.seen = seen.base.empty() ? Seen::kNoWriter : Seen::kWriter;
    }
  }
  std::lock_guard<std::mutex> lock(scan->mutex);
  Process& p = scan->processes[i];
  if (seen.seen != Seen::kNoWriter) p.owner = seen.owner;
  p.seen = seen.seen;
  p.base = std::move(seen.base);
  return seen.seen == Seen::kPending;
}

// Every process once, then the ones that read empty once more, while the
// budget lasts.
void RunScan(const std::shared_ptr<Scan>& scan) {
  try {
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(scan->mutex);
      count = scan->processes.size();
    }
    std::vector<size_t> again;
    for (size_t i = 0; i < count && Clock::now() < scan->deadline; ++i) {
      if (LookAt(scan.get(), i, /*last_look=*/false)) again.push_back(i);
      std::lock_guard<std::mutex> lock(scan->mutex);
      scan->looked_at = i + 1;
    }
    for (size_t i : again) {
      if (Clock::now() >= scan->deadline) break;
      LookAt(scan.get(), i, /*last_look=*/true);
    }
  } catch (const std::exception& e) {
    // What was not looked at counts as unread.
    CLOG(WARNING) << "The look for running Oracle helpers stopped: " << e.what();
  }
  std::lock_guard<std::mutex> lock(scan->mutex);
  scan->done = true;
  scan->done_cv.notify_all();
}

struct LiveHelpers {
  std::map<std::string, std::set<uid_t>> writers;  // base name -> owners writing it
  std::set<uid_t> unread;                          // owners of helpers not read
};

// The processes of proc_dir and their owners (the listing itself never
// blocks), then the scan within budget.
LiveHelpers FindLiveHelpers(const std::string& proc_dir, const std::string& helper_path,
                            std::chrono::milliseconds budget) {
  LiveHelpers live;
  const auto start = Clock::now();
  struct stat helper;
  if (stat(helper_path.c_str(), &helper) != 0) return live;
  auto scan = std::make_shared<Scan>();
  scan->proc_dir = proc_dir;
  scan->helper_dev = helper.st_dev;
  scan->helper_ino = helper.st_ino;
  scan->deadline = start + budget;
  const int proc_fd = open(proc_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = proc_fd >= 0 ? fdopendir(proc_fd) : nullptr;
  if (dir == nullptr) {
    if (proc_fd >= 0) close(proc_fd);
    return live;
  }
  while (struct dirent* e = readdir(dir)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    if (fstatat(proc_fd, pid.c_str(), &st, 0) != 0) continue;  // gone
    Process p;
    p.pid = pid;
    p.owner = st.st_uid;
    scan->processes.push_back(std::move(p));
  }
  closedir(dir);
  const size_t total = scan->processes.size();

  std::thread worker;
  try {
    worker = std::thread(RunScan, scan);
  } catch (const std::system_error& e) {
    CLOG(WARNING) << "Cannot start the look for running Oracle helpers: " << e.what();
    for (const Process& p : scan->processes) live.unread.insert(p.owner);
    return live;
  }
  std::unique_lock<std::mutex> lock(scan->mutex);
  // A little past the deadline, for the look in progress at that moment.
  const bool done = scan->done_cv.wait_until(lock, scan->deadline + std::chrono::milliseconds(50),
                                             [&] { return scan->done; });
  const size_t looked_at = scan->looked_at;
  for (const Process& p : scan->processes) {
    if (p.seen == Seen::kWriter) {
      live.writers[p.base].insert(p.owner);
    } else if (p.seen != Seen::kNoWriter) {
      live.unread.insert(p.owner);
    }
  }
  lock.unlock();
  if (done) {
    worker.join();
  } else {
    worker.detach();  // it ends when its read does; it holds its own state
  }
  if (looked_at < total) {
    CLOG(WARNING) << "The look for running Oracle helpers in " << proc_dir << " ran out of its "
                  << budget.count() << " ms after " << looked_at << " of " << total
                  << " processes";
  }
  return live;
}

}  // namespace

bool ChannelSegmentBase(const std::string& name, std::string* base) {
  const size_t mark = name.find(kSharedMemoryNameBase);
  if (mark == std::string::npos || mark == 0) return false;
  const std::string prefix = name.substr(0, mark);
  bool known = false;
  for (const char* p : kQuerySharedMemoryPrefixes) known = known || prefix == p;
  if (!known) return false;
  *base = name;
  for (const char* suffix : {kStringSegmentSharedMemSuffix, kEnvVarsSegmentSharedMemSuffix}) {
    if (utils::StripSuffix(base, suffix)) break;
  }
  return true;
}

size_t RemoveLeftoverSegments(const std::string& shm_dir, const std::string& proc_dir,
                              const std::string& helper_path, std::chrono::milliseconds budget) {
  size_t removed = 0;
  size_t kept_unread = 0;
  const int dir_fd = open(shm_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dir_fd >= 0 ? fdopendir(dir_fd) : nullptr;
  if (dir == nullptr) {
    if (dir_fd >= 0) close(dir_fd);
    CLOG(WARNING) << "Cannot list " << shm_dir
                  << " for leftover Oracle query segments: " << std::strerror(errno);
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> candidates;  // name, base
  while (struct dirent* e = readdir(dir)) {
    std::string base;
    if (ChannelSegmentBase(e->d_name, &base)) candidates.emplace_back(e->d_name, base);
  }
  if (!candidates.empty()) {
    const LiveHelpers live = FindLiveHelpers(proc_dir, helper_path, budget);
    for (const auto& candidate : candidates) {
      const std::string& name = candidate.first;
      struct stat st;
      if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      const auto writer = live.writers.find(candidate.second);
      if (writer != live.writers.end() && writer->second.count(st.st_uid) != 0) continue;
      if (live.unread.count(st.st_uid) != 0) {
        ++kept_unread;
        continue;
      }
      if (unlinkat(dir_fd, name.c_str(), 0) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        CLOG(WARNING) << "Cannot remove the leftover Oracle query segment " << name << ": "
                      << std::strerror(errno);
      }
    }
  }
  closedir(dir);
  if (kept_unread > 0) {
    CLOG(WARNING) << "Kept " << kept_unread << " Oracle query segments in " << shm_dir
                  << " whose writer could not be read";
  }
  CLOG(INFO) << "Removed " << removed << " leftover Oracle query segments from " << shm_dir;
  return removed;
}

}  // namespace oracle

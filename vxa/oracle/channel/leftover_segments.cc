#include "vxa/oracle/channel/leftover_segments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "utils/log.h"
#include "utils/stringutils.h"

namespace oracle {
namespace {

// The base name of a live helper whose command line could not be read.
constexpr char kUnknownBase[] = "";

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

// Base name -> owners of live helpers that write it.
std::map<std::string, std::set<uid_t>> LiveHelpers(const std::string& proc_dir,
                                                   const std::string& helper_path) {
  std::map<std::string, std::set<uid_t>> live;
  struct stat helper;
  if (stat(helper_path.c_str(), &helper) != 0) return live;
  DIR* dir = opendir(proc_dir.c_str());
  if (dir == nullptr) return live;
  while (struct dirent* e = readdir(dir)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string at = proc_dir + "/" + pid;
    struct stat exe;
    struct stat process;
    if (stat((at + "/exe").c_str(), &exe) != 0 || exe.st_dev != helper.st_dev ||
        exe.st_ino != helper.st_ino || stat(at.c_str(), &process) != 0) {
      continue;
    }
    // A helper in the middle of its exec shows its new executable before
    // its command line; look again a few times, and when the name never
    // shows, keep every segment of that user (kUnknownBase).
    std::string base;
    for (int attempt = 0; attempt < 5 && base.empty(); ++attempt) {
      if (attempt > 0) usleep(10000);
      base = SharedMemoryNameOf(ReadProcFile(at + "/cmdline"));
    }
    live[base.empty() ? kUnknownBase : base].insert(process.st_uid);
  }
  closedir(dir);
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
                              const std::string& helper_path) {
  size_t removed = 0;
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
    const std::map<std::string, std::set<uid_t>> live = LiveHelpers(proc_dir, helper_path);
    for (const auto& candidate : candidates) {
      const std::string& name = candidate.first;
      struct stat st;
      if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      const auto writer = live.find(candidate.second);
      if (writer != live.end() && writer->second.count(st.st_uid) != 0) continue;
      const auto unknown = live.find(kUnknownBase);
      if (unknown != live.end() && unknown->second.count(st.st_uid) != 0) continue;
      if (unlinkat(dir_fd, name.c_str(), 0) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        CLOG(WARNING) << "Cannot remove the leftover Oracle query segment " << name << ": "
                      << std::strerror(errno);
      }
    }
  }
  closedir(dir);
  CLOG(INFO) << "Removed " << removed << " leftover Oracle query segments from " << shm_dir;
  return removed;
}

}  // namespace oracle

// Host information: release text, memory, CPU architecture, time zone,
// package kind, interface addresses and route sources.
#include "platform/system_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/common.h"
#include "platform/system_info_internal.h"
#include "utils/log.h"
#include "utils/stringutils.h"

namespace platform {
namespace {

using internal::CpuArchitecture;
using internal::HostPath;
using internal::RunCommand;

constexpr char kTimedatectlCommand[] = "timedatectl | grep 'Time zone' | awk '{ print $3 }'";
constexpr char kSysconfigClockCommand[] =
    "grep ^TIMEZONE /etc/sysconfig/clock | cut -f 2 -d '=' | tr -d '\"'";
constexpr char kSourceToken[] = "src";

// Exit codes of the time-out tool for a command that ran out of time, and for
// one that had to be killed.
constexpr int kTimeoutExitCode = 124;
constexpr int kKilledExitCode = 137;

bool HasNoNul(const std::string& s) { return s.find('\0') == std::string::npos; }

// The blank-separated tokens of text (runs of blanks are one separator; line
// ends are not separators).
std::vector<std::string> BlankTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

}  // namespace

// ---- Release text ------------------------------------------------------------

int GetSystemOsReleaseInfo(std::string* out) {
  return GetSystemOsReleaseInfo(SystemInfoOptions(), out);
}

int GetSystemOsReleaseInfo(const SystemInfoOptions& options, std::string* out) {
  std::string content;
  int ret = ReadFileIntoString(HostPath(options, "/etc/lsb-release"), &content);
  if (ret == 0 && utils::ContainsString(content, kUbuntu)) {
    *out = content;
    return 0;
  }
  for (const char* path : {"/etc/redhat-release", "/etc/os-release", "/etc/SuSE-release"}) {
    ret = ReadFileIntoString(HostPath(options, path), &content);
    if (ret == 0) {
      *out = content;
      return 0;
    }
  }
  return ret;
}

// ---- Memory and CPU --------------------------------------------------------------

int GetSystemTotalPhysicalMemory(int64_t* kib) {
  return GetSystemTotalPhysicalMemory(SystemInfoOptions(), kib);
}

int GetSystemTotalPhysicalMemory(const SystemInfoOptions& options, int64_t* kib) {
  auto query = [&options](int name) {
    errno = 0;
    return options.sysconf ? options.sysconf(name) : ::sysconf(name);
  };
  const long pages = query(_SC_PHYS_PAGES);
  if (pages <= 0) {
    const int code = errno != 0 ? -errno : -EINVAL;
    CPLOGE(ERROR, code)
        << "Failed to get total number of physical pages for calculating total physical memory";
    return code;
  }
  const long page_size = query(_SC_PAGESIZE);
  if (page_size <= 0) {
    const int code = errno != 0 ? -errno : -EINVAL;
    CPLOGE(ERROR, code) << "Failed to get page size for calculating total physical memory";
    return code;
  }
  *kib = static_cast<int64_t>(pages) * (page_size / 1024);
  return 0;
}

int GetCPUArchitecture(std::string* out) {
  struct utsname names;
  if (uname(&names) != 0) {
    const int code = errno != 0 ? -errno : -1;
    CLOG(ERROR) << "Failed to get host cpu type with error code " << code;
    return code;
  }
  *out = std::string(names.machine) + "\n";
  return 0;
}

int GetNumCpus(int32_t* /*num_cpus*/) { return -1; }

int GetTotalCpuUsage(uint64_t* /*usage*/) { return -1; }

int GetProcessCpuUsage(uint64_t* /*usage*/) { return -1; }

int CheckAndRotateOracleLog(const std::string& log_file, int32_t size_limit_bytes) {
  if (size_limit_bytes <= 0) return 0;
  struct stat st;
  if (::lstat(log_file.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    const int code = -errno;
    CPLOGE(ERROR, code) << "Failed to stat " << log_file;
    return code;
  }
  // A link or anything but a regular file is not the log: its writers
  // refuse it, and it is not moved here.
  if (!S_ISREG(st.st_mode) || st.st_size <= static_cast<off_t>(size_limit_bytes)) return 0;
  const std::string earlier = log_file + ".1";
  if (::rename(log_file.c_str(), earlier.c_str()) != 0) {
    const int code = -errno;
    CPLOGE(ERROR, code) << "Failed to rotate " << log_file << " to " << earlier;
    return code;
  }
  CLOG(INFO) << "Rotated " << log_file << " (" << st.st_size << " bytes) to " << earlier;
  return 0;
}

std::string GetAgentStopCommand() { return kStopCommand; }

// ---- Time zone and package kind ------------------------------------------------

int GetHostTimezone(std::string* out) { return GetHostTimezone(SystemInfoOptions(), out); }

int GetHostTimezone(const SystemInfoOptions& options, std::string* out) {
  std::string arch;
  const int ret = CpuArchitecture(options, &arch);
  if (ret != 0) return ret;
  if (utils::ContainsString(arch, kCpuPpc64)) return -ENOSYS;
  std::string zone;
  if (RunCommand(options, kTimedatectlCommand, &zone) == 0 && !zone.empty()) {
    *out = zone;
    return 0;
  }
  zone.clear();
  if (RunCommand(options, kSysconfigClockCommand, &zone) != 0 || zone.empty()) return 1;
  *out = zone;
  return 0;
}

int GetPackageType(const std::string& release, OsPkgType* type) {
  return GetPackageType(SystemInfoOptions(), release, type);
}

int GetPackageType(const SystemInfoOptions& options, const std::string& release, OsPkgType* type) {
  std::string arch;
  const int ret = CpuArchitecture(options, &arch);
  if (ret != 0) return ret;
  if (utils::ContainsString(arch, kCpuPpc64)) {
    *type = LINUX_PPC64_RPM;
  } else if (utils::ContainsString(release, kUbuntu) || utils::ContainsString(release, kDebian)) {
    *type = LINUX_X64_DEB;
  } else {
    *type = LINUX_X64_RPM;
  }
  return 0;
}

// ---- Addresses -----------------------------------------------------------------

int GetHostIpv4Addresses(std::vector<std::string>* addresses) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    const int code = errno != 0 ? -errno : -1;
    CPLOGE(ERROR, code) << "Failed to get network interfaces on the host";
    return code;
  }
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) {
      addresses->push_back(text);
    }
  }
  freeifaddrs(list);
  return 0;
}

bool IsValidIpv4Address(const std::string& address) {
  struct in_addr parsed;
  return HasNoNul(address) && inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

bool IsValidIpv6Address(const std::string& address) {
  struct in6_addr parsed;
  return HasNoNul(address) && inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

int GetIpv4RouteSource(const std::string& destination, int32_t seconds, std::string* source) {
  return GetIpv4RouteSource(SystemInfoOptions(), destination, seconds, source);
}

int GetIpv4RouteSource(const SystemInfoOptions& options, const std::string& destination,
                       int32_t seconds, std::string* source) {
  const bool is_v4 = IsValidIpv4Address(destination);
  if (!is_v4 && !IsValidIpv6Address(destination)) {
    CLOG(ERROR) << "Invalid destination address " << destination << ": not an IPv4 or IPv6 address";
    return 1;
  }
  std::vector<std::string> ip_argv = {options.ip_tool};
  if (!is_v4) ip_argv.push_back("-6");
  ip_argv.insert(ip_argv.end(), {"route", "get", destination});
  const std::string command = ArgvToString(ip_argv);

  std::vector<std::string> full = {options.timeout_tool, std::to_string(seconds)};
  full.insert(full.end(), ip_argv.begin(), ip_argv.end());
  int status = 0;
  std::string output;
  int ret = RunArgv(full, &status, &output);
  if (ret == 0 && status != 0) {
    CLOG(ERROR) << "Command " << ArgvToString(full) << " exits with non-zero return"
                << "code (" << status << ")";
    const bool timed_out = (WIFEXITED(status) && (WEXITSTATUS(status) == kTimeoutExitCode ||
                                                  WEXITSTATUS(status) == kKilledExitCode)) ||
                           (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (timed_out) CLOG(ERROR) << "Command " << command << " timed out";
    ret = timed_out ? -ETIMEDOUT : -1;
  }
  if (ret != 0) {
    CLOG(ERROR) << "Failed to execute " << command << " with errno " << ret;
    return ret;
  }
  CLOG(INFO) << "Output of command " << command << " is " << output;

  const std::vector<std::string> tokens = BlankTokens(output);
  size_t i = 0;
  while (i < tokens.size() && tokens[i] != kSourceToken) ++i;
  if (i == tokens.size()) {
    CLOG(ERROR) << "Couldn't find pattern " << kSourceToken << " in output.";
    return 1;
  }
  if (i + 1 == tokens.size()) {
    CLOG(ERROR) << "Couldn't find source IP address.";
    return 1;
  }
  const std::string& address = tokens[i + 1];
  if (!IsValidIpv4Address(address) && !IsValidIpv6Address(address)) {
    CLOG(ERROR) << "Invalid IPv4 or IPv6 address " << address;
    return 1;
  }
  *source = address;
  return 0;
}

}  // namespace platform

/*
 * Merges one database's values into an INI parameter file and writes the result back only if
 * something changed. Input is checked first, then the path's lock is taken, and the read, the
 * comparison and the rewrite all happen under it. ReadParamFile bounds and parses the text, and
 * its errno tells the update whether the file is missing or unreadable. SerializeNodeIps gives
 * equal address sets equal text, which lets a plain string comparison detect a change.
 */
#include "vxa/saphana/param_file_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "utils/file_rewrite.h"
#include "utils/ini_file.h"
#include "utils/untrusted_open.h"
#include "vxa/saphana/param_file_lock.h"

namespace saphana {

const char kParamDbIdKey[] = "db_id";
const char kParamSidKey[] = "sid";
const char kParamInstanceNumberKey[] = "instance_number";
const char kParamPortKey[] = "port";
const char kParamQueryTimeoutSecsKey[] = "query_timeout_secs";
const char kParamNodeIpsKey[] = "node_ips";

namespace {

constexpr char kRefreshFailed[] = "Failed to refresh paramfile";

// The length 3 is explicit because a string built from the literal alone would stop at the NUL and
// not search for it. A line break inside a value would start a new line in the INI text.
bool HoldsLineBreakOrNul(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The buffer has the size of the larger IPv6 form, so it holds either result. inet_pton sees the
// text only up to a NUL; an address with bytes after one is caught later, when the joined node_ips
// value goes through HoldsLineBreakOrNul.
bool IsIpAddress(const std::string& text) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

// Compares against ASCII ranges, so the locale has no influence and bytes above 127 are refused.
bool IsValidParamFileDatabaseName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

utils::Status ReadParamFile(const std::string& path, utils::ini::IniFile* ini) {
  // Only a regular file at the path is opened: a FIFO or a device there is
  // refused without being opened, a link at its last component too.
  utils::UntrustedFile file;
  // Failures keep their errno in the status, apart from the non-regular file, which gets -EINVAL.
  // The update relies on -ENOENT coming through unchanged.
  const int r = utils::OpenUntrustedFile(path, {}, &file);
  if (r != 0) {
    if (file.step == utils::UntrustedOpenStep::kNotRegular) {
      return utils::Status::FromErrnoExcepshun(-EINVAL,
                                               "Paramfile " + path + " is not a regular file");
    }
    return utils::Status::FromErrnoExcepshun(
        r, r == -ELOOP ? "Paramfile " + path + " is a symbolic link"
                       : "Cannot open paramfile " + path);
  }
  const int fd = file.fd.get();
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before the message is built, since building it may change errno. EIO stands
      // in for 0, so a failure never carries a success code.
      const int err = errno != 0 ? errno : EIO;
      return utils::Status::FromErrnoExcepshun(-err, "Cannot read paramfile " + path);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each block, so text grows past the limit by at most one 8192-byte buffer. A
    // file of exactly the limit is accepted.
    if (text.size() > utils::ini::kMaxIniFileBytes) {
      return utils::Status::FromErrnoExcepshun(
          -EFBIG, "Paramfile " + path + " exceeds the limit of " +
                      std::to_string(utils::ini::kMaxIniFileBytes) + " bytes");
    }
  }
  // Parsed into a local object and moved out only on success, which keeps the caller's *ini intact
  // when the text is malformed.
  utils::ini::IniFile parsed;
  const utils::Status s = parsed.Parse(text);
  if (!s.ok()) {
    return utils::Status::FromErrnoExcepshun(s.GetErrnoCode(), s.Message() + ": " + path);
  }
  *ini = std::move(parsed);
  return utils::Status::OK();
}

std::string ParamFileHelper::SerializeNodeIps(const std::vector<std::string>& node_ips) const {
  const std::set<std::string> sorted(node_ips.begin(), node_ips.end());
  std::string value;
  for (const std::string& ip : sorted) value += ip + ",";
  return value;
}

utils::Status ParamFileHelper::CreateOrUpdateParamfileHelper(
    const std::string& sid, const std::string& port, const std::string& instance_number,
    int32_t query_timeout_secs, const std::string& section, const std::string& db_id,
    const std::vector<std::string>& node_ips, const std::string& paramfile_path) const {
  if (paramfile_path.empty()) return utils::Status::FromGenericExcepshun(kRefreshFailed);
  if (!IsValidParamFileDatabaseName(section)) {
    return utils::Status::FromGenericExcepshun(
        "Invalid database name for the paramfile (letters, digits and _ only): " + section);
  }
  for (const std::string& ip : node_ips) {
    if (!IsIpAddress(ip)) {
      return utils::Status::FromGenericExcepshun("Invalid node address for the paramfile: " + ip);
    }
  }

  // The six keys in the order they are written, with their new values.
  const std::vector<std::pair<const char*, std::string>> values = {
      {kParamDbIdKey, db_id},
      {kParamSidKey, sid},
      {kParamInstanceNumberKey, instance_number},
      {kParamPortKey, port},
      {kParamQueryTimeoutSecsKey, std::to_string(query_timeout_secs)},
      {kParamNodeIpsKey, SerializeNodeIps(node_ips)},
  };
  for (const auto& kv : values) {
    if (HoldsLineBreakOrNul(kv.second)) {
      return utils::Status::FromGenericExcepshun(
          std::string("Invalid value for paramfile key ") + kv.first +
          ": it holds a line break or NUL");
    }
  }

  // Taken after the checks that need no file and held until return, so it covers every exit below.
  ScopedParamFileLock lock(paramfile_path);

  utils::ini::IniFile ini;
  bool unchanged = true;
  const utils::Status read = ReadParamFile(paramfile_path, &ini);
  if (!read.ok()) {
    // Going on after any other error would rewrite the file from an empty ini and drop its other
    // sections.
    if (read.GetErrnoCode() != -ENOENT) {
      return utils::Status::FromGenericExcepshun(kRefreshFailed, read);
    }
    unchanged = false;  // a missing file is written anew
  }

  // A missing file leaves ini empty, so it takes the else branch and gets all six keys.
  if (ini.HasSection(section)) {
    for (const auto& kv : values) {
      if (ini.Get(section, kv.first) != kv.second) {
        ini.Set(section, kv.first, kv.second);
        unchanged = false;
      }
    }
    // Reached with unchanged still true only if the file was read and all six values matched. If
    // just the port differs, that one key is set and the whole file is rewritten.
    if (unchanged) return utils::Status::OK();
  } else {
    for (const auto& kv : values) ini.Set(section, kv.first, kv.second);
  }

  utils::filesystem::RewriteOptions options;
  options.mode = 0600;
  options.keep_existing_attributes = true;
  const char* failed_step = "";
  options.failed_step = &failed_step;
  const int rc = utils::filesystem::RewriteFile(paramfile_path, ini.Generate(), options);
  if (rc != 0) {
    return utils::Status::FromGenericExcepshun(
        kRefreshFailed, utils::Status::FromErrnoExcepshun(
                            rc, "Rewrite of " + paramfile_path + " failed at step " +
                                    std::string(failed_step ? failed_step : "")));
  }
  return utils::Status::OK();
}

}  // namespace saphana

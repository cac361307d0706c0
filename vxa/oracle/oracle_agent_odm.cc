// The dNFS verdict from the ODM library: whether the library carries
// Oracle's stub message.
//
// The library lies in the Oracle user's home and is read as root, so it is
// reached the way a file another user names is (utils/untrusted_open.h): its
// path is walked from "/" (links followed, as Oracle's own dNFS switch makes
// the library a link) under the owner rule of the home check, that of the
// library's owner: every component owned by root or by that owner, none
// writable by others, one writable by its group (or by an ACL entry) only
// when that group is one of the owner's and no named user but root and the
// owner may write it. A library someone else could rewrite answers nothing:
// it is "not checked" (logged with the walk's reason) and the call fails as
// "Failed to stat ODM library <path>". Only a regular file, the one walked,
// is opened, and at most kMaxOdmLibraryBytes of it are read and searched
// here. A FIFO, a device or a link to one answers at once as a library that
// cannot be read, and is never opened.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "utils/identity.h"
#include "utils/log.h"
#include "utils/trusted_path.h"
#include "utils/untrusted_open.h"
#include "vxa/oracle/oracle_agent.h"

namespace oracle {
namespace {

constexpr size_t kMaxOdmLibraryBytes = size_t{64} << 20;

utils::Status OdmFailure(int code, const std::string& message) {
  CPLOGE(ERROR, code) << message;
  return utils::Status::FromErrnoExcepshun(code, message);
}

// The stub message without the double quotes the shell pipeline needed.
std::string StubMessage() {
  const std::string quoted = kDnfsDisabledMessage;
  return quoted.substr(1, quoted.size() - 2);
}

// Whether the first max_bytes of fd hold needle; a negative errno when a
// read fails. Reads in blocks, keeping the last needle.size() - 1 bytes of
// the one before, so memory stays one block whatever the file's size.
int Holds(int fd, const std::string& needle, size_t max_bytes, bool* found) {
  *found = false;
  std::vector<char> block(1 << 16);
  std::string window;
  size_t total = 0;
  while (total < max_bytes) {
    const size_t want = std::min(block.size(), max_bytes - total);
    const ssize_t got = ::read(fd, block.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;
    total += static_cast<size_t>(got);
    window.append(block.data(), static_cast<size_t>(got));
    if (window.find(needle) != std::string::npos) {
      *found = true;
      return 0;
    }
    if (window.size() >= needle.size()) window.erase(0, window.size() - (needle.size() - 1));
  }
  return 0;
}

}  // namespace

utils::Status OracleAgent::CheckDnfsStatusFromOdmBinary(const std::string& path,
                                                        bool* dnfs_enabled) {
  // Who owns the library, then the walk that allows root and that owner,
  // both charging one budget.
  utils::WalkBudget budget;
  utils::PathTrustPolicy policy;
  policy.group_writable_ok = true;  // Oracle's oinstall 775 base
  policy.budget = &budget;
  utils::PathTrustResult walked;
  int r = utils::CheckPathTrust(path, policy, &walked);
  if (r != 0) {
    CLOG(ERROR) << "ODM library " << path << " is not checked: " << walked.reason;
    return OdmFailure(r, "Failed to stat ODM library " + path);
  }
  // The owner's groups as the home check takes them, root's included.
  const uid_t owner = walked.final_stat.st_uid;
  utils::Identity identity;
  std::string why;
  std::vector<gid_t> groups;
  if (utils::ResolveIdentityOfUid(owner, /*allow_root=*/true, &identity, &why) == 0) {
    groups = identity.groups;
  }
  utils::UntrustedOpenRule rule;
  rule.walk = utils::OwnerControlPolicy(owner, groups);
  rule.walk->budget = &budget;
  utils::UntrustedFile library;
  r = utils::OpenUntrustedFile(path, rule, &library);
  if (r != 0) {
    if (library.step == utils::UntrustedOpenStep::kPath) {
      CLOG(ERROR) << "ODM library " << path << " is not checked: " << library.reason;
      return OdmFailure(r, "Failed to stat ODM library " + path);
    }
    return OdmFailure(r, "Failed to open ODM library " + path);
  }
  const int fd = library.fd.get();
  const std::string stub = StubMessage();
  bool found = false;
  r = Holds(fd, stub, kMaxOdmLibraryBytes, &found);
  if (r != 0) {
    CLOG(ERROR) << "Failed to check ODM binary for DNFS status";
    return utils::Status::FromErrnoExcepshun(r, "Failed to read ODM library " + path);
  }
  CLOG(INFO) << "Output from command: " << (found ? stub : "");
  *dnfs_enabled = !found;
  return utils::Status::OK();
}

}  // namespace oracle

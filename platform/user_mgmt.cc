// The C library's identity, environment and password-database calls.
#include "platform/user_mgmt.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace user_mgmt {

long UserMgmtImpl::Sysconf(int name) { return ::sysconf(name); }

uid_t UserMgmtImpl::Getuid() { return ::getuid(); }

int UserMgmtImpl::Setuid(unsigned uid) { return ::setuid(static_cast<uid_t>(uid)); }

int UserMgmtImpl::Setgid(unsigned gid) { return ::setgid(static_cast<gid_t>(gid)); }

int UserMgmtImpl::Initgroups(const char* user, unsigned group) {
  return ::initgroups(user, static_cast<gid_t>(group));
}

char* UserMgmtImpl::Getenv(const char* name) { return ::getenv(name); }

int UserMgmtImpl::Setenv(const char* name, const char* value, int overwrite) {
  return ::setenv(name, value, overwrite);
}

int UserMgmtImpl::Getpwnam_r(const char* name, struct passwd* record, char* buffer, size_t size,
                             struct passwd** result) {
  const int ret = ::getpwnam_r(name, record, buffer, size, result);
  return ret == ENOENT ? 0 : ret;
}

int UserMgmtImpl::Getpwuid_r(unsigned uid, struct passwd* record, char* buffer, size_t size,
                             struct passwd** result) {
  return ::getpwuid_r(static_cast<uid_t>(uid), record, buffer, size, result);
}

}  // namespace user_mgmt

// The C library's identity, environment and password-database calls behind
// one replaceable object.
//
// user_mgmt::UserMgmtImpl forwards each operation to the C library function of
// the same name in lower case and returns its result unchanged, except that
// Getpwnam_r reports a name missing from the password database always as 0
// with a null *result, whichever convention the database back end follows
// (ENOENT is returned as 0). The object has no state; thread safety is that
// of the C library (the environment calls are not safe against concurrent
// changes of the environment). Users hold it by std::shared_ptr.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>

namespace user_mgmt {

class UserMgmtInterface {
 public:
  virtual ~UserMgmtInterface() = default;

  // sysconf(3): the value, or -1 when the system has none.
  virtual long Sysconf(int name) = 0;
  // getuid(2): the real user id.
  virtual uid_t Getuid() = 0;
  // setuid(2) and setgid(2): 0, or -1 with errno set.
  virtual int Setuid(unsigned uid) = 0;
  virtual int Setgid(unsigned gid) = 0;
  // initgroups(3): the supplementary groups of user plus group; 0, or -1
  // with errno set.
  virtual int Initgroups(const char* user, unsigned group) = 0;
  // getenv(3): the value, or null when the variable is unset.
  virtual char* Getenv(const char* name) = 0;
  // setenv(3): 0, or -1 with errno set.
  virtual int Setenv(const char* name, const char* value, int overwrite) = 0;
  // getpwnam_r(3), with ENOENT returned as 0 (a missing name is 0 and a null
  // *result); any other non-zero value is the error number.
  virtual int Getpwnam_r(const char* name, struct passwd* record, char* buffer, size_t size,
                         struct passwd** result) = 0;
  // getpwuid_r(3) unchanged.
  virtual int Getpwuid_r(unsigned uid, struct passwd* record, char* buffer, size_t size,
                         struct passwd** result) = 0;
};

class UserMgmtImpl : public UserMgmtInterface {
 public:
  long Sysconf(int name) override;
  uid_t Getuid() override;
  int Setuid(unsigned uid) override;
  int Setgid(unsigned gid) override;
  int Initgroups(const char* user, unsigned group) override;
  char* Getenv(const char* name) override;
  int Setenv(const char* name, const char* value, int overwrite) override;
  int Getpwnam_r(const char* name, struct passwd* record, char* buffer, size_t size,
                 struct passwd** result) override;
  int Getpwuid_r(unsigned uid, struct passwd* record, char* buffer, size_t size,
                 struct passwd** result) override;
};

}  // namespace user_mgmt

// Which processes and Oracle homes the Oracle agent believes.
//
// host_agent runs as root; the Oracle and Grid software owners and every
// other local user are less trusted, and any of them can start a process
// with any name and any environment. The agent therefore takes a process
// from the process list at its word only when the kernel confirms it:
//  - a database or ASM monitor counts only when /proc/<pid>/exe is the file
//    <home>/bin/oracle of the home its environment names (same device and
//    inode; the program opened O_PATH|O_NOFOLLOW, trailing "/" of the home
//    stripped first) and its real and effective uid are that file's owner;
//  - an ohasd.bin or crsd.bin daemon counts only when /proc/<pid>/exe is
//    the file its command line names and it runs as root.
// The checks go through one /proc/<pid> directory descriptor, so the uid
// read and the executable compared belong to the same process.
//
// An Oracle home is given to the statement helper (ora_helper, which loads
// and starts programs from it as the helper's user) only when no component
// of the home's path is a symbolic link or writable by others without the
// sticky bit (Oracle's own rule for its home and base; group-writable is
// fine), and either <home>/bin/oracle belongs to the helper's user, to the
// request's sysdba user, or to the owner of a Grid home found through a
// counted ohasd.bin, or /etc/oratab names the home and is itself writable by
// no one else. OracleAgent::CheckHelperHome applies the rule; this file
// holds the host facts it rests on.
//
// HostTrustInterface is the seam over /proc and the file system (tests hand
// the agent another); HostTrustImpl reads the host. Nothing is cached and
// every function may be called from any thread.
//
// ScopedTrustedUser names, for the calls on one thread while it lives, the
// request's sysdba user, whose homes that thread's statements may use also
// when they run as another user (the query user). Scopes nest; the
// innermost one holds.
#pragma once

#include <sys/types.h>

#include <string>

namespace oracle {

struct ProcessVerdict {
  bool counts = false;
  bool owner_known = false;  // false when the process could not be read (gone)
  uid_t owner = 0;           // the process's real uid
  std::string reason;        // why it does not count
};

class HostTrustInterface {
 public:
  virtual ~HostTrustInterface() = default;

  // Whether process pid runs program: its executable is that file and it
  // runs as the file's owner, or as root when as_root. An empty program
  // only looks the owner up (counts stays false).
  virtual ProcessVerdict CheckProcess(pid_t pid, const std::string& program, bool as_root) = 0;

  // 0 when no component of home is a link or writable by others without
  // the sticky bit; then *owner_known says whether <home>/bin/oracle could
  // be walked the same way, and *owner is its owner. A negative errno and
  // *reason otherwise.
  virtual int CheckHome(const std::string& home, bool* owner_known, uid_t* owner,
                        std::string* reason) = 0;

  // 0 when path is a regular file, no component of its path is a link and
  // none is writable by others without the sticky bit; a negative errno and
  // *reason otherwise.
  virtual int CheckWritableOnlyByOwners(const std::string& path, std::string* reason) = 0;
};

class HostTrustImpl : public HostTrustInterface {
 public:
  ProcessVerdict CheckProcess(pid_t pid, const std::string& program, bool as_root) override;
  int CheckHome(const std::string& home, bool* owner_known, uid_t* owner,
                std::string* reason) override;
  int CheckWritableOnlyByOwners(const std::string& path, std::string* reason) override;
};

// "<home>/bin/oracle", the home's trailing "/" dropped.
std::string OracleProgramOf(const std::string& home);

// A program of a home's bin directory: "<home>/bin/<tool>".
std::string HomeToolPath(const std::string& home, const std::string& tool);

// "name (uid N)", or "uid N" when the password database has no entry.
std::string DescribeUid(uid_t uid);

// The decimal process id in text, or false.
bool ParsePid(const std::string& text, pid_t* pid);

class ScopedTrustedUser {
 public:
  explicit ScopedTrustedUser(std::string user);
  ~ScopedTrustedUser();
  ScopedTrustedUser(const ScopedTrustedUser&) = delete;
  ScopedTrustedUser& operator=(const ScopedTrustedUser&) = delete;

  // The innermost scope's user on this thread, "" outside every scope.
  static const std::string& Current();

 private:
  std::string user_;
  const ScopedTrustedUser* outer_;
};

}  // namespace oracle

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
// An Oracle home is given to the statement helper (ora_helper, which runs
// with <home>/lib first in LD_LIBRARY_PATH, loads the OCI library from
// there and starts programs from the home as the helper's user) only when
// no one but root, the home's owner (the owner of <home>/bin/oracle; of the
// home directory itself when it has none) and that owner's own groups can
// change what the helper loads or runs. The owner rule: owned by root or
// that owner, not writable by others, writable by its group only when that
// group is one of the owner's (Oracle's oinstall 775 base is). It holds for
//  - every component of the home's path, with no symbolic link on the way
//    (sticky root-owned directories it passes through aside);
//  - <home>/bin and <home>/bin/oracle, and <home>/lib with every entry of
//    it and of its subdirectories four levels deep (the loader's hwcaps
//    directories), whatever their names: a directory here is one the loader
//    or a program searches, so a sticky one that others may write is
//    refused (the sticky bit stops renames, not new names);
//  - where the links there lead: a link naming an entry of its own
//    directory is checked as that entry; any other is walked from "/" to
//    its target under the same rule, a directory it leads to checked as
//    lib/'s subdirectories are;
//  - a missing name (no bin/, a stale link) passes only when the directory
//    that would hold it passes as a search directory.
// An access ACL is judged by its entries (utils/trusted_path.h): the
// owning group writes when its entry under the mask grants write, not when
// the mode's group bit (the mask) is set, so a root-owned u01 on which the
// administrator granted the owner ("u:oracle:rwx") or the owner's group
// ("g:dba:rwx") write passes; wherever the mask grants write, a named user
// or group it lets write must be one the rule allows, whatever the
// owning-group entry says.
// lib/ is listed through its own descriptor, its entries opened O_PATH
// relative to it and checked on that descriptor, and only the links that
// leave their directory are walked from "/", so a lib/ of a thousand files
// costs a few milliseconds. A directory reached again with more levels
// below it than it was listed with is listed again. A lib/ with more than
// 20000 entries in all is refused, and so is a home whose check takes more
// than one budget of work (utils::WalkBudget: entries listed, components
// walked, links followed and read, ACLs read by their size, over every walk
// of the check) or more than 1 s of the checking thread's processor time
// (the kernel's scan of large ACLs at each lookup included; processor time,
// so that a busy machine or a slow network home does not refuse a normal
// home), so that no home, whatever its links and ACLs, costs root more than
// about a second: "checking the home <home> takes more than ...". Then
// either
// <home>/bin/oracle belongs to the helper's user, to the request's sysdba
// user, or to the owner of a Grid home found through a counted ohasd.bin,
// or /etc/oratab names the home and is itself walked the same way, its
// owner root, the home's owner or that Grid owner (role-separated installs
// keep it grid:oinstall 664), and the home's owner has a tie to the call
// (oracle_agent.h). OracleAgent::CheckHelperHome applies the rule; this
// file holds the host facts it rests on. A check's processor time is also
// bounded by what is left of the calling thread's Oracle call's own work
// (call_bounds.h).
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
#include <vector>

namespace oracle {

struct ProcessVerdict {
  bool counts = false;
  bool owner_known = false;  // false when the process could not be read (gone)
  uid_t owner = 0;           // the process's real uid
  gid_t program_group = 0;   // when it counts: the group of the program file
  std::string reason;        // why it does not count
};

class HostTrustInterface {
 public:
  virtual ~HostTrustInterface() = default;

  // Whether process pid runs program: its executable is that file and it
  // runs as the file's owner, or as root when as_root. An empty program
  // only looks the owner up (counts stays false).
  virtual ProcessVerdict CheckProcess(pid_t pid, const std::string& program, bool as_root) = 0;

  // 0 when home is a directory that passes the rule above (its path, its
  // bin/ and bin/oracle, its lib/ and all below it); then *owner_known
  // says whether <home>/bin/oracle is a regular file reached without
  // links, and *owner is the home's owner (that file's, else the home
  // directory's). A negative errno and *reason otherwise, naming the
  // component, the rule it breaks and the component's owner, group and
  // mode.
  virtual int CheckHome(const std::string& home, bool* owner_known, uid_t* owner,
                        std::string* reason) = 0;

  // 0 when path is a regular file owned by one of owners, reached without
  // links, and no one but root, its owner and its owner's groups can change
  // it (the rule above); a negative errno and *reason otherwise.
  virtual int CheckWritableOnlyByOwners(const std::string& path, const std::vector<uid_t>& owners,
                                        std::string* reason) = 0;

  // 0 when <home>/bin/oracle is a regular file reached without links on a
  // path that passes Oracle's rule for a home and its base (any owner,
  // group-writable allowed, nothing writable by others unless sticky);
  // then *owner and *group are that file's. A negative errno otherwise.
  // Only that path is walked: nothing of lib/.
  virtual int ProgramOfHome(const std::string& home, uid_t* owner, gid_t* group) = 0;

  // Whether the user uid is a member of the group gid, by its primary group
  // or listed in the group, and gid is not a group every user shares (one
  // named "users" or "nogroup", gid 100, the overflow gid 65534).
  virtual bool InstallGroupMember(uid_t uid, gid_t gid) = 0;
};

class HostTrustImpl : public HostTrustInterface {
 public:
  ProcessVerdict CheckProcess(pid_t pid, const std::string& program, bool as_root) override;
  int CheckHome(const std::string& home, bool* owner_known, uid_t* owner,
                std::string* reason) override;
  int CheckWritableOnlyByOwners(const std::string& path, const std::vector<uid_t>& owners,
                                std::string* reason) override;
  int ProgramOfHome(const std::string& home, uid_t* owner, gid_t* group) override;
  bool InstallGroupMember(uid_t uid, gid_t gid) override;
};

// The OCI library the helper loads from <home>/lib.
constexpr char kHelperOciLibrary[] = "libclntsh.so";

// "<home>/bin/oracle", the home's trailing "/" dropped.
std::string OracleProgramOf(const std::string& home);

// A program of a home's bin directory: "<home>/bin/<tool>".
std::string HomeToolPath(const std::string& home, const std::string& tool);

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

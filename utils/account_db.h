// The user and group databases as root's path walk needs them: whether a
// group that may write a directory can hold anyone but the directory's
// owner.
//
// Contract:
// - An AccountSnapshot is what the password, group and shadow group files
//   held when it was built, and never changes after (a memo of name service
//   lookups aside, below): safe to read from any number of threads at once.
//   WhyNotOwnersAlone(owner, gid) is "" when no one but owner (and root) can
//   be in the group gid: no member besides owner in the group file's member
//   list or the shadow group file's member and administrator lists (a name
//   the password file does not know counts as someone else), no group
//   password in either file (a field that is not empty and does not start
//   with "!" or "*"; "x" in the group file defers to the shadow group file),
//   and no user but owner and root whose primary group in the password file
//   it is. Where the databases cannot be listed whole (listed_whole()
//   false), the group must also be named as owner is (the user-private
//   group), and every member the name service gives for it must be owner:
//   those names come from the name service (getpwuid_r, getgrgid_r), looked
//   up once per snapshot. Otherwise the reason, which reads after the
//   group's name ("sapsys (gid 995), of which ndbadm (uid 995) is a member
//   too"). For root (owner 0) a group counts as root's only when it is gid
//   0, and gid 0 only by the same test, except that a user whose primary
//   group is 0 and who cannot log in counts as no one (RHEL's sync,
//   shutdown, halt and operator): a password field in the password file or
//   the shadow file that starts with "!" or "*", or a shell that refuses
//   logins (nologin, false). Files that cannot be read make no group
//   anyone's alone (the shadow group file may be missing, and a process not
//   root's reads without it; without the shadow file a primary user of gid
//   0 counts as someone unless the password file locks them).
// - The databases are listed whole when /etc/nsswitch.conf names no source
//   for passwd, group or initgroups but "files", "compat" whose files hold
//   no "+" or "-" entry, "systemd" while systemd's user database holds
//   nothing beyond its dynamic users (none of AccountSources::userdb
//   exists, or, for a directory, holds an entry), and sources whose service
//   is not there, which answer nothing: a module whose library
//   (libnss_<name>.so.2) is in none of the C library's directories
//   (AccountSources::nss_module_dirs and those ld_so_conf names, its
//   "include" lines followed), and "sss" while sssd's socket
//   (AccountSources::sss_socket) is absent too. A missing nsswitch.conf, or
//   a database it does not name, means "files". not_whole_because() names
//   the line and the source that answers ("group: sss files; sss answers:
//   sssd's socket /var/lib/sss/pipes/nss is there").
// - AccountDatabase::Now hands out the snapshot of now: the one kept, when
//   the five files are the ones it was built from (device, inode, size,
//   modification and change times, checked at each call), each source
//   nsswitch.conf names is there or not as it was (sssd's socket appearing
//   is a change), and it is younger than kMaxAge; else one built afresh,
//   under one lock, so that one thread builds while the others wait for
//   it, and readers of the one before keep theirs. *work is what the call
//   cost in a walk's units: one, and one per 4 KiB of the files when it
//   built the snapshot. Each file is read up to
//   kMaxFileBytes (past it the file counts as unreadable).
// - ProcessAccountDatabase() is the one database of the process, which the
//   path walk asks (utils/trusted_path.h). ScopedAccountSources points it at
//   other files for its lifetime (the seam of tests: a 5,000-user password
//   file, a name service besides files), dropping the snapshot kept both
//   when it starts and when it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace utils {

struct AccountSources {
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
  std::string gshadow = "/etc/gshadow";
  std::string shadow = "/etc/shadow";
  std::string nsswitch = "/etc/nsswitch.conf";
  // The socket sssd serves its name-service clients on.
  std::string sss_socket = "/var/lib/sss/pipes/nss";
  // Where the C library looks for name-service modules, with the
  // directories the dynamic linker's configuration names ("" for none).
  std::vector<std::string> nss_module_dirs = {
      "/lib64", "/usr/lib64", "/lib", "/usr/lib", "/usr/local/lib64", "/usr/local/lib",
      "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu",
      "/usr/lib/aarch64-linux-gnu", "/lib/powerpc64le-linux-gnu", "/usr/lib/powerpc64le-linux-gnu",
      "/lib/s390x-linux-gnu", "/usr/lib/s390x-linux-gnu"};
  std::string ld_so_conf = "/etc/ld.so.conf";
  // Where systemd's user database keeps records, or a service (systemd-homed)
  // serves users who may be members of local groups.
  std::vector<std::string> userdb = {"/etc/userdb",           "/run/userdb",
                                     "/run/host/userdb",      "/usr/local/lib/userdb",
                                     "/usr/lib/userdb",       "/run/systemd/userdb/io.systemd.Home"};
};

class AccountSnapshot {
 public:
  std::string WhyNotOwnersAlone(uid_t owner, gid_t gid) const;
  bool listed_whole() const { return whole_; }
  // Why not listed whole ("passwd: files ldap"), "" when they are.
  const std::string& not_whole_because() const { return not_whole_; }

 private:
  friend class AccountSnapshotBuilder;

  // Who may be in one group, by the files.
  struct Group {
    std::vector<uid_t> members;  // members and primary users, root left out, sorted
    std::string unknown_member;  // the first member name the password file does not know
    bool password = false;
  };
  // A group as the name service gives it.
  struct ServiceGroup {
    bool found = false;
    std::string name;
    std::vector<std::string> members;
  };

  std::string UserShown(uid_t uid) const;
  std::string ServiceUserName(uid_t uid) const;
  ServiceGroup ServiceGroupOf(gid_t gid) const;

  bool readable_ = false;
  std::string unreadable_;  // why not readable
  bool whole_ = false;
  std::string not_whole_;
  std::unordered_map<gid_t, Group> groups_;
  std::unordered_map<uid_t, std::string> user_names_;  // the first name of each uid

  // Name service answers, for databases not listed whole.
  mutable std::mutex memo_mu_;
  mutable std::map<uid_t, std::string> service_users_;
  mutable std::map<gid_t, ServiceGroup> service_groups_;
};

class AccountDatabase {
 public:
  static constexpr std::chrono::seconds kMaxAge{5};
  static constexpr size_t kMaxFileBytes = size_t{64} << 20;

  virtual ~AccountDatabase() = default;
  virtual std::shared_ptr<const AccountSnapshot> Now(size_t* work) = 0;
};

std::unique_ptr<AccountDatabase> MakeAccountDatabase(const AccountSources& sources);

AccountDatabase& ProcessAccountDatabase();

class ScopedAccountSources {
 public:
  explicit ScopedAccountSources(const AccountSources& sources);
  ~ScopedAccountSources();
  ScopedAccountSources(const ScopedAccountSources&) = delete;
  ScopedAccountSources& operator=(const ScopedAccountSources&) = delete;
};

}  // namespace utils

#include "utils/trusted_path.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "utils/access_acl.h"
#include "utils/account_db.h"
#include "utils/identity.h"
#include "utils/unique_fd.h"


namespace utils {
namespace {

constexpr int kMaxLinks = 40;


std::deque<std::string> Split(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool OwnerAllowed(const PathTrustPolicy& policy, uid_t owner) {
  return policy.owners.empty() ||
         std::find(policy.owners.begin(), policy.owners.end(), owner) != policy.owners.end();
}

std::string Describe(const std::string& where) { return where.empty() ? "/" : where; }

int Refuse(const std::string& where, const std::string& why, PathTrustResult* result) {
  result->reason = Describe(where) + " " + why;
  return -EPERM;
}

bool InWritableGroups(const PathTrustPolicy& policy, gid_t gid) {
  return std::find(policy.writable_groups.begin(), policy.writable_groups.end(), gid) !=
         policy.writable_groups.end();
}

// Who may write the object fd, which st describes and whose group-write
// bit is set, by its group: with an access ACL that bit is the mask, and
// what the ACL's entries grant under it decides. The owning group must be
// one of policy.writable_groups when its entry (under the mask; the mode's
// bit without an ACL) grants write; where the mask grants write, each named
// user must be root or an allowed owner (or the object's own) and each
// named group one of policy.writable_groups, whatever the owning-group
// entry says. Reading the ACL costs budget a unit and one per 64 bytes of
// it. 0, or -EPERM (-E2BIG past the budget) with the reason.
int CheckAclWriters(int fd, const struct stat& st, const std::string& where,
                    const PathTrustPolicy& policy, WalkBudget* budget, PathTrustResult* result) {
  AclWriters writers;
  std::string why;
  const int read = ReadAclWriters(fd, &writers, &why);
  if (!budget->Charge(1 + writers.bytes / 64)) {
    result->reason = "reading the ACL of " + Describe(where) + " takes more than " +
                     budget->Exceeded() + " one check may take";
    return -E2BIG;
  }
  if (read != 0) return Refuse(where, why, result);
  if (writers.OwningGroupMayWrite(st.st_mode) && !InWritableGroups(policy, st.st_gid)) {
    if (policy.writable_groups.empty()) {
      return Refuse(where, "is writable by its group (gid " + std::to_string(st.st_gid) + ")",
                    result);
    }
    return Refuse(where,
                  "is writable by its group " + GroupName(st.st_gid) +
                      ", which is not one of the owner's groups",
                  result);
  }
  if (!writers.NamedMayWrite()) return 0;
  for (const uid_t uid : writers.users) {
    if (uid != 0 && uid != st.st_uid && (policy.owners.empty() || !OwnerAllowed(policy, uid))) {
      return Refuse(where, "is writable by uid " + std::to_string(uid) + " through its ACL",
                    result);
    }
  }
  for (const gid_t gid : writers.groups) {
    if (!InWritableGroups(policy, gid)) {
      return Refuse(where,
                    "is writable by the group " + GroupName(gid) +
                        " through its ACL, which is not one of the owner's groups",
                    result);
    }
  }
  return 0;
}

// Checks one component, the object of the O_PATH descriptor fd, against
// policy, charging budget for what it reads; 0 or -EPERM (-E2BIG past the
// budget) with the reason.
int CheckComponent(int fd, const struct stat& st, const std::string& where,
                   const PathTrustPolicy& policy, WalkBudget* budget, PathTrustResult* result) {
  if (!OwnerAllowed(policy, st.st_uid)) {
    return Refuse(where, "is owned by uid " + std::to_string(st.st_uid), result);
  }
  const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (S_ISLNK(st.st_mode) || sticky_dir) return 0;
  if ((st.st_mode & S_IWOTH) != 0) return Refuse(where, "is writable by others", result);
  // Without the group-write bit neither the group nor (the bit being the
  // mask) a named ACL entry may write.
  if ((st.st_mode & S_IWGRP) == 0 || policy.group_writable_ok) return 0;
  return CheckAclWriters(fd, st, where, policy, budget, result);
}

bool IsProgram(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Every group of uid's user (getgrouplist, the primary one included);
// empty when the user is unknown, is root or has group 0.
std::vector<gid_t> GroupsOf(uid_t uid) {
  Identity identity;
  std::string reason;
  if (ResolveIdentityOfUid(uid, /*allow_root=*/false, &identity, &reason) != 0) return {};
  return identity.groups;
}

// Who besides root could have changed what a path names, from some "/" of
// a walk on: each user once, with the first directory that let them in, and
// whether anyone could.
struct WriterSet {
  std::vector<PathTrustWriter> users;
  bool anyone = false;
  PathTrustWriter anyone_by;

  void AddUser(const PathTrustWriter& writer) {
    if (anyone || writer.uid == 0) return;
    for (const PathTrustWriter& known : users) {
      if (known.uid == writer.uid) return;
    }
    users.push_back(writer);
  }
  void AddAnyone(const PathTrustWriter& writer) {
    if (anyone) return;
    anyone = true;
    anyone_by = writer;
  }
};

// Who besides root could have changed what a walk with a link rule has
// named so far. All(): from "/" through every directory the walk passed,
// the directories the texts of links passed among them. While the text of
// an absolute link is walked, the directories passed also go to a set of
// that text's own, from the "/" it starts at, and a link met in the text is
// judged by that set (Judging(), the innermost text's); once the text is
// walked, its set ends and what it kept stays in the sets below. A relative
// text keeps the set it is met in. The user and group databases are asked
// (utils/account_db.h) once per walk, at the first directory its group may
// write, their work charged to the walk's budget.
class KeptWriters {
 public:
  explicit KeptWriters(WalkBudget* budget) : budget_(budget), sets_(1) {}

  const WriterSet& All() const { return sets_.front(); }
  const WriterSet& Judging() const { return sets_.back(); }
  void BeginText() { sets_.emplace_back(); }
  void EndText() {
    if (sets_.size() > 1) sets_.pop_back();
  }

  // Keeps who could change the directory fd (st, at where): its owner and
  // everyone who may write it; moved is the entry the walk goes on through.
  // A sticky directory whose entry (entry_fd, *entry; null when not known)
  // is a directory owned by root or by the sticky directory's owner, which
  // no one but its owner may write, adds its owner alone: in a sticky
  // directory only an entry's owner or the directory's owner renames or
  // removes it, and a directory moves into another parent only for someone
  // who may write it. The ACL is read only where the group bit (with an
  // ACL, the mask) grants write. 0, or -E2BIG when the budget is spent.
  int Keep(int fd, const struct stat& st, const std::string& where, const std::string& moved,
           int entry_fd = -1, const struct stat* entry = nullptr) {
    // With anyone kept no link is followed: who else may write no longer counts.
    if (std::all_of(sets_.begin(), sets_.end(), [](const WriterSet& s) { return s.anyone; })) {
      return 0;
    }
    WriterSet found;
    bool owner_alone = false;
    if (entry != nullptr && (st.st_mode & S_ISVTX) != 0 &&
        EntryOfOwners(entry_fd, *entry, st.st_uid, moved, &owner_alone) != 0) {
      return -E2BIG;
    }
    if (owner_alone) {
      found.AddUser(Writer(PathTrustWriter::Why::kOwner, where, moved, st.st_uid));
    } else if (Find(fd, st, where, moved, &found) != 0) {
      return -E2BIG;
    }
    for (WriterSet& set : sets_) {
      for (const PathTrustWriter& user : found.users) set.AddUser(user);
      if (found.anyone) set.AddAnyone(found.anyone_by);
    }
    return 0;
  }

  // *alone: the entry fd (st, at where) of a sticky directory of dir_owner's
  // is a directory owned by root or dir_owner that no one but its owner may
  // write. 0, or -E2BIG when the budget is spent.
  int EntryOfOwners(int fd, const struct stat& st, uid_t dir_owner, const std::string& where,
                    bool* alone) {
    *alone = false;
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != dir_owner)) return 0;
    WriterSet of_entry;
    if (Find(fd, st, where, where, &of_entry) != 0) return -E2BIG;
    *alone = !of_entry.anyone &&
             std::all_of(of_entry.users.begin(), of_entry.users.end(),
                         [&](const PathTrustWriter& w) { return w.uid == st.st_uid; });
    return 0;
  }

 private:
  static PathTrustWriter Writer(PathTrustWriter::Why why, const std::string& where,
                                const std::string& moved, uid_t uid = 0) {
    PathTrustWriter w;
    w.why = why;
    w.where = Describe(where);
    w.moved = moved;
    w.uid = uid;
    return w;
  }

  // Adds to *into the owner of the object fd (st, at where) and everyone
  // who may write it; 0, or -E2BIG when the budget is spent.
  int Find(int fd, const struct stat& st, const std::string& where, const std::string& moved,
           WriterSet* into) {
    using Why = PathTrustWriter::Why;
    into->AddUser(Writer(Why::kOwner, where, moved, st.st_uid));
    if ((st.st_mode & S_IWOTH) != 0) {
      PathTrustWriter others = Writer(Why::kOthers, where, moved);
      others.sticky = (st.st_mode & S_ISVTX) != 0;
      into->AddAnyone(others);
      return 0;
    }
    if ((st.st_mode & S_IWGRP) == 0) return 0;
    AclWriters acl;
    std::string why;
    if (ReadAclWriters(fd, &acl, &why) != 0) {
      PathTrustWriter unreadable = Writer(Why::kUnreadableAcl, where, moved);
      unreadable.gid = st.st_gid;
      unreadable.acl_error = why;
      into->AddAnyone(unreadable);
      return 0;
    }
    if (!budget_->Charge(acl.bytes / 64)) return -E2BIG;
    const auto group = [&](Why kind, gid_t gid) {
      std::string not_owners;
      if (WhyNotOwners(st.st_uid, gid, &not_owners) != 0) return -E2BIG;
      if (not_owners.empty()) return 0;
      PathTrustWriter anyone = Writer(kind, where, moved);
      anyone.gid = gid;
      anyone.group_why = std::move(not_owners);
      into->AddAnyone(anyone);
      return 0;
    };
    if (acl.OwningGroupMayWrite(st.st_mode) && group(Why::kGroup, st.st_gid) != 0) return -E2BIG;
    if (!acl.NamedMayWrite()) return 0;
    for (const uid_t uid : acl.users) into->AddUser(Writer(Why::kAclUser, where, moved, uid));
    for (const gid_t gid : acl.groups) {
      if (group(Why::kAclGroup, gid) != 0) return -E2BIG;
    }
    return 0;
  }

  // *why "" when no one but owner (and root) can be in gid; 0, or -E2BIG.
  int WhyNotOwners(uid_t owner, gid_t gid, std::string* why) {
    if (!accounts_) {
      size_t work = 0;
      accounts_ = ProcessAccountDatabase().Now(&work);
      if (!budget_->Charge(work)) return -E2BIG;
    }
    *why = accounts_->WhyNotOwnersAlone(owner, gid);
    return 0;
  }

  WalkBudget* budget_;
  std::vector<WriterSet> sets_;
  std::shared_ptr<const AccountSnapshot> accounts_;
};

// Whether the directory fd (st) is on /proc below its root: a link there
// is one of the magic links of a process (root, cwd, exe, fd/<n> ...);
// those in /proc itself (self, thread-self, mounts) are plain links.
bool InProcBelowItsRoot(int fd, const struct stat& st) {
  constexpr ino_t kProcRootInode = 1;
  if (st.st_ino == kProcRootInode) return false;
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The walk of CheckPathTrust; on success *object (when given) keeps the
// O_PATH descriptor of the object the walk ended on.
int Walk(const std::string& path, const PathTrustPolicy& policy, PathTrustResult* result,
         UniqueFd* object, PathTrustStop* stop = nullptr) {
  result->reason.clear();
  result->resolved.clear();
  result->writers.clear();
  result->anyone = false;
  result->sticky_end = false;
  result->entry_writers.clear();
  result->entry_anyone = false;
  // Where the walk stops short, for a caller that asks.
  const auto note = [stop](const std::string& where, const struct stat& at, bool missing) {
    if (stop == nullptr) return;
    stop->where = Describe(where);
    stop->st = at;
    stop->missing = missing;
  };
  if (stop != nullptr) *stop = PathTrustStop();
  if (path.empty() || path[0] != '/') {
    result->reason = "\"" + path + "\" is not an absolute path";
    return -EINVAL;
  }
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    const int err = errno;
    result->reason = "cannot open /";
    return -err;
  }
  struct stat st;
  if (fstat(root.get(), &st) != 0) {
    const int err = errno;
    result->reason = "cannot stat /";
    return -err;
  }
  // A budget of its own only when the caller gave none (making one reads
  // the thread's processor clock, a system call).
  std::optional<WalkBudget> own_budget;
  WalkBudget* budget = policy.budget != nullptr ? policy.budget : &own_budget.emplace();
  const auto spent = [&]() {
    result->reason = "walking " + path + " takes more than " + budget->Exceeded() +
                     " one check may take";
    return -E2BIG;
  };
  if (!budget->Charge(1)) return spent();
  int rc =
      policy.check_components ? CheckComponent(root.get(), st, "", policy, budget, result) : 0;
  if (rc != 0) {
    note("", st, false);
    return rc;
  }

  UniqueFd current(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  std::string where;  // the path of current, links resolved
  // With a link rule: who could have changed what the path names so far,
  // current's writers kept once the walk goes on from it.
  KeptWriters kept(budget);
  bool current_kept = false;
  std::deque<std::string> parts = Split(path);
  int links = 0;
  // Links policy.link_rule decides once what they hold is walked, that is
  // once only the parts after the link are left.
  struct Pending {
    size_t rest;
    PathTrustLink link;
    bool text_set;  // an absolute text, walked with a set of its own
  };
  std::vector<Pending> pending;
  const auto decide = [&]() {
    while (!pending.empty() && pending.back().rest == parts.size()) {
      pending.back().link.reached = st;
      const int refused = policy.link_rule(pending.back().link, result);
      if (refused != 0) return refused;
      if (pending.back().text_set) kept.EndText();
      pending.pop_back();
    }
    return 0;
  };
  while (!parts.empty()) {
    if ((rc = decide()) != 0) return rc;
    const std::string name = parts.front();
    parts.pop_front();
    // A path grown long (directories nested deep) costs in proportion.
    if (!budget->Charge(1 + where.size() / 4096)) return spent();
    if (!S_ISDIR(st.st_mode)) {
      result->reason = Describe(where) + " is not a directory";
      return -ENOTDIR;
    }
    if (name == ".") continue;
    std::string next_where;
    if (name == "..") {
      const size_t slash = where.rfind('/');
      next_where = slash == std::string::npos ? "" : where.substr(0, slash);
    } else {
      next_where = where + "/" + name;
    }
    // A sticky directory is kept once the entry the walk goes on through
    // is known (what that entry is decides who it adds).
    const bool keep_with_entry = policy.link_rule && !current_kept && name != ".." &&
                                 (st.st_mode & S_ISVTX) != 0;
    if (policy.link_rule && !current_kept && !keep_with_entry) {
      current_kept = true;
      if (kept.Keep(current.get(), st, where, name == ".." ? Describe(where) : next_where) != 0) {
        return spent();
      }
    }
    UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int err = errno;
      result->reason = "cannot open " + where + "/" + name;
      if (err == ENOENT) {
        note(where, st, true);
        if (stop != nullptr) stop->dir = std::move(current);
      }
      return -err;
    }
    struct stat next_st;
    if (fstat(next.get(), &next_st) != 0) {
      const int err = errno;
      result->reason = "cannot stat " + where + "/" + name;
      return -err;
    }
    if (keep_with_entry) {
      current_kept = true;
      if (kept.Keep(current.get(), st, where, next_where, next.get(), &next_st) != 0) {
        return spent();
      }
    }
    if (S_ISLNK(next_st.st_mode)) {
      if (!policy.follow_links && !policy.link_rule) {
        note(next_where, next_st, false);
        return Refuse(next_where, "is a symbolic link", result);
      }
      rc = policy.link_rule
               ? 0
               : CheckComponent(next.get(), next_st, next_where, policy, budget, result);
      if (rc != 0) {
        note(next_where, next_st, false);
        return rc;
      }
      // The link as the rule sees it: where it is, and who was kept before it.
      const auto judged = [&](std::string text) {
        PathTrustLink link;
        link.where = next_where;
        link.text = std::move(text);
        link.link = next_st;
        link.directory = st;
        const WriterSet& judging = kept.Judging();
        link.writers = judging.users;
        link.anyone = judging.anyone;
        link.anyone_by = judging.anyone_by;
        return link;
      };
      if (policy.link_rule && InProcBelowItsRoot(current.get(), st)) {
        PathTrustLink magic = judged(std::string());
        magic.magic = true;
        if ((rc = policy.link_rule(magic, result)) != 0) return rc;
      }
      if (++links > kMaxLinks) {
        result->reason = "too many symbolic links in " + path;
        return -ELOOP;
      }
      char target[4096];
      const ssize_t n = readlinkat(next.get(), "", target, sizeof(target) - 1);
      if (n <= 0) {
        const int err = n < 0 ? errno : EINVAL;
        result->reason = "cannot read the link " + next_where;
        return -err;
      }
      if (!budget->Charge(1 + static_cast<size_t>(n) / 64)) return spent();
      const std::string text(target, static_cast<size_t>(n));
      const bool absolute = text[0] == '/';
      if (policy.link_rule) {
        pending.push_back({parts.size(), judged(text), absolute});
        if (absolute) kept.BeginText();
      }
      std::deque<std::string> spliced = Split(text);
      parts.insert(parts.begin(), spliced.begin(), spliced.end());
      if (absolute) {
        current.reset(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
        current_kept = false;
        where.clear();
        if (fstat(root.get(), &st) != 0) return -errno;
      }
      continue;
    }
    rc = policy.check_components
             ? CheckComponent(next.get(), next_st, next_where, policy, budget, result)
             : 0;
    if (rc != 0) {
      note(next_where, next_st, false);
      return rc;
    }
    current = std::move(next);
    current_kept = false;
    st = next_st;
    where = next_where;
  }
  if (policy.link_rule && (rc = decide()) != 0) return rc;
  if (path.size() > 1 && path.back() == '/' && !S_ISDIR(st.st_mode)) {
    result->reason = Describe(where) + " is not a directory";
    return -ENOTDIR;
  }
  if (policy.link_rule) {
    // The directory the walk ends on counts too: whoever may write it may
    // put anything at a name in it.
    if (S_ISDIR(st.st_mode) && !current_kept) {
      if ((st.st_mode & S_ISVTX) != 0) {
        // Who could have put there a directory of root's or of its owner's
        // that no one else may write: those kept before it, and its owner.
        WriterSet entry = kept.All();
        PathTrustWriter owner;
        owner.where = Describe(where);
        owner.moved = owner.where;
        owner.uid = st.st_uid;
        entry.AddUser(owner);
        result->sticky_end = true;
        result->entry_writers = entry.users;
        result->entry_anyone = entry.anyone;
        result->entry_anyone_by = entry.anyone_by;
      }
      if (kept.Keep(current.get(), st, where, Describe(where)) != 0) return spent();
    }
    result->writers = kept.All().users;
    result->anyone = kept.All().anyone;
    result->anyone_by = kept.All().anyone_by;
  }
  result->final_stat = st;
  result->resolved = Describe(where);
  if (object != nullptr) *object = std::move(current);
  return 0;
}

}  // namespace

int CheckPathTrust(const std::string& path, const PathTrustPolicy& policy,
                   PathTrustResult* result) {
  return Walk(path, policy, result, nullptr);
}

int WalkTrustedPath(const std::string& path, const PathTrustPolicy& policy,
                    PathTrustResult* result, UniqueFd* object) {
  object->reset();
  return Walk(path, policy, result, object);
}

int WalkTrustedPathNoting(const std::string& path, const PathTrustPolicy& policy,
                          PathTrustResult* result, UniqueFd* object, PathTrustStop* stop) {
  if (object != nullptr) object->reset();
  return Walk(path, policy, result, object, stop);
}

int StickyEntryOfOwners(int fd, const struct stat& st, uid_t dir_owner, bool* alone) {
  WalkBudget budget;
  KeptWriters kept(&budget);
  if (kept.EntryOfOwners(fd, st, dir_owner, "", alone) != 0) {
    *alone = false;
    return -E2BIG;
  }
  return 0;
}

int CheckTrustedComponent(int fd, const struct stat& st, const std::string& where,
                          const PathTrustPolicy& policy, bool sticky_ok, PathTrustResult* result) {
  struct stat seen = st;
  if (!sticky_ok) seen.st_mode &= ~static_cast<mode_t>(S_ISVTX);
  // A budget of its own only when the caller gave none (making one reads
  // the thread's processor clock, a system call).
  std::optional<WalkBudget> own_budget;
  WalkBudget* budget = policy.budget != nullptr ? policy.budget : &own_budget.emplace();
  return CheckComponent(fd, seen, where, policy, budget, result);
}

WalkBudget::WalkBudget(size_t units, std::chrono::nanoseconds cpu_time)
    : limit_(units), left_(units), cpu_time_(cpu_time), deadline_(ThreadCpuNow() + cpu_time) {}

std::chrono::nanoseconds WalkBudget::ThreadCpuNow() {
  struct timespec now;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string DescribeWriter(const PathTrustWriter& writer) {
  using Why = PathTrustWriter::Why;
  switch (writer.why) {
    case Why::kOwner:
      return "is owned by " + UserName(writer.uid);
    case Why::kAclUser:
      return "is writable by " + UserName(writer.uid) + " through its ACL";
    case Why::kGroup:
      return "is writable by its group " + GroupName(writer.gid) + writer.group_why;
    case Why::kAclGroup:
      return "is writable through its ACL by the group " + GroupName(writer.gid) +
             writer.group_why;
    case Why::kOthers:
      return writer.sticky ? "is writable by others (sticky)" : "is writable by others";
    case Why::kUnreadableAcl:
      return "is writable by its group and " + writer.acl_error;
  }
  return "";
}

bool WalkBudget::Charge(size_t units) {
  if (spent_) return false;
  if (units > left_) {
    left_ = 0;
    spent_ = true;
    return false;
  }
  left_ -= units;
  // The clock costs a system call on some kernels: it is read once every
  // kClockCalls charges, or at once after a charge of many units (a large
  // ACL read), so that little work passes between two reads.
  unclocked_calls_ += 1;
  unclocked_units_ += units;
  if (unclocked_calls_ < kClockCalls && unclocked_units_ < kClockUnits) return true;
  unclocked_calls_ = 0;
  unclocked_units_ = 0;
  if (ThreadCpuNow() <= deadline_) return true;
  spent_ = true;
  out_of_time_ = true;
  return false;
}

std::string WalkBudget::Exceeded() const {
  if (!out_of_time_) return "the " + std::to_string(limit_) + " steps";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cpu_time_).count();
  return "the " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
         " of processor time";
}

int CheckRootOnlyPath(const std::string& path, PathTrustResult* result) {
  PathTrustPolicy policy;
  policy.owners = {0};
  return CheckPathTrust(path, policy, result);
}

PathTrustPolicy OwnerControlPolicy(uid_t owner, const std::vector<gid_t>& groups) {
  PathTrustPolicy policy;
  policy.owners = {0, owner};
  policy.writable_groups = groups;
  // No group is the owner's: every group-writable component is refused.
  if (policy.writable_groups.empty()) policy.writable_groups.push_back(static_cast<gid_t>(-1));
  return policy;
}

int CheckProgramOfOwner(const std::string& path, uid_t owner, const std::vector<gid_t>& groups,
                        PathTrustResult* result, WalkBudget* budget) {
  PathTrustPolicy policy = OwnerControlPolicy(owner, groups);
  policy.budget = budget;
  const int rc = CheckPathTrust(path, policy, result);
  if (rc != 0) return rc;
  if (!IsProgram(result->final_stat)) {
    result->reason = path + " is not an executable regular file";
    return -EACCES;
  }
  return 0;
}

ProgramDecision DecideProgramRunner(const std::string& path,
                                    const std::vector<uid_t>& root_owners) {
  ProgramDecision decision;
  // One budget for the decision's walks.
  WalkBudget budget;
  PathTrustPolicy strict;
  strict.owners = root_owners;
  strict.budget = &budget;
  PathTrustResult walked;
  const int strict_rc = CheckPathTrust(path, strict, &walked);
  if (strict_rc == 0) {
    decision.owner = walked.final_stat.st_uid;
    if (!IsProgram(walked.final_stat)) {
      decision.reason = path + " is not an executable regular file";
      return decision;
    }
    decision.runner = ProgramRunner::kRoot;
    return decision;
  }
  const std::string not_root = walked.reason;

  // Who owns the program, then whether anyone but root, that owner and the
  // owner's own groups could change what the path names.
  PathTrustPolicy any_owner;
  any_owner.group_writable_ok = true;
  any_owner.budget = &budget;
  PathTrustResult owned;
  if (CheckPathTrust(path, any_owner, &owned) != 0) {
    decision.reason = owned.reason;
    return decision;
  }
  decision.owner = owned.final_stat.st_uid;
  if (CheckProgramOfOwner(path, decision.owner, GroupsOf(decision.owner), &owned, &budget) != 0) {
    decision.reason = owned.reason;
    return decision;
  }
  if (decision.owner == 0) {
    decision.reason = "it is owned by root but " + not_root;
    return decision;
  }
  decision.runner = ProgramRunner::kOwner;
  decision.reason = not_root;
  return decision;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group record;
  struct group* found = nullptr;
  if (getgrgid_r(gid, &record, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->gr_name != nullptr) {
    return std::string(found->gr_name) + " (gid " + std::to_string(gid) + ")";
  }
  return "gid " + std::to_string(gid);
}

}  // namespace utils

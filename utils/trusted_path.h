// Who controls a path: the walk that decides whether root may run a program
// found in a database home, an install path or another process's
// environment.
//
// Contract: CheckPathTrust walks path from "/" one component at a time with
// openat(O_PATH|O_NOFOLLOW) and checks each component with fstat on the
// descriptor it opened, so the object checked is the object walked. A
// component passes when
//  - its owner is one of policy.owners (any owner when the list is empty);
//  - it is not writable by others, unless it is a directory with the sticky
//    bit whose owner is allowed (such a directory, /tmp say, lets no one
//    rename or remove another user's entries);
//  - it is not writable by its group, unless policy.group_writable_ok, or
//    its group is one of policy.writable_groups, or it is such a sticky
//    directory;
//  - an access ACL is judged by its entries: with one, the mode's group
//    bits are the ACL's mask, so wherever the group-write bit is set (and
//    policy.group_writable_ok is false) the ACL is read (utils/access_acl.h,
//    through the component's O_PATH descriptor) before the group is
//    judged. The owning group writes when its own entry grants write under
//    the mask (a root-owned u01 with "g::r-x" and "u:oracle:rwx" is not
//    writable by group root); without an ACL, or with a minimal one, the
//    mode's bit decides. Wherever the mask grants write, whatever the
//    owning-group entry says, the ACL grants write to no named user but
//    root, an allowed owner and the component's own, and to no named
//    group outside policy.writable_groups. An ACL that cannot be read or
//    decoded fails the component.
// A symbolic link is followed (the target's components are walked and
// checked in turn, at most 40 links) when policy.follow_links, and must
// itself have an allowed owner; otherwise a link fails the walk; a
// policy.link_rule, when set, decides links instead. Every component
// before the last must be a directory. The walk's work is bounded by a
// WalkBudget, policy.budget or one of its own (with the same deadline on
// the thread's processor time, below): past it the walk fails with
// -E2BIG. 0 with *result filled, or
// a negative errno with result->reason naming the component and the rule
// (-EPERM for a rule, the walk's errno otherwise). Nothing is cached but
// the process's snapshot of the user and group databases that a link_rule
// walk asks (utils/account_db.h); safe from any thread.
//
// WalkTrustedPath is the same walk, and on success also hands back the
// O_PATH descriptor of the object it ended on (the one final_stat
// describes), so that a caller can open what was checked without resolving
// the path again (utils/untrusted_open.h). *object is -1 on failure.
//
// DecideProgramRunner applies the suite's rule for a program taken from a
// place another user may control: it runs as root only when every
// component is owned by one of root_owners (normally root alone) and
// writable by no one else; otherwise it runs as the file's owner, provided
// that owner is not root and no one but root, that owner and the owner's
// own groups can change the path (every component owned by root or that
// owner, none writable by others unless sticky, and one writable by its
// group only when that group is one of the owner's: every group
// getgrouplist gives for the owner, resolved here, before any fork);
// otherwise it does not run. The program must be a regular file with an
// execute bit. Both rules judge an access ACL as the walk does, and the
// decision's walks share one WalkBudget. Members of the owner's groups are trusted as the owner is:
// they could change the program between this walk and the exec.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "utils/unique_fd.h"

namespace utils {

// The work one check may do, shared by every walk it makes: each component
// a walk opens (and each 4 KB of the path it has reached by then), each
// symbolic link it follows and each 64 bytes of link text it reads cost
// one unit, an access ACL read costs one unit and one per 64 bytes of it,
// and a caller that lists directories charges each entry it looks at. The
// check also has a deadline on the processor time of the thread that made
// the budget (CLOCK_THREAD_CPUTIME_ID, system time included: the kernel's
// scan of a large ACL at each lookup counts), which Charge checks every few
// charges: the processor time, not the wall clock, so that a loaded machine
// or a slow network file system does not refuse a normal home, while
// whatever the owner of a tree makes the check do costs root at most that.
// Past either, Charge fails and keeps failing. Not thread-safe: one check,
// one thread, the thread that made it.
class WalkBudget {
 public:
  // Enough for a home whose lib/ holds 20000 plain entries, and few
  // enough that a check of any tree ends within about a second.
  static constexpr size_t kUnits = 100000;
  // About a thousand times what a normal home's check takes.
  static constexpr std::chrono::milliseconds kCpuTime{1000};

  explicit WalkBudget(size_t units = kUnits, std::chrono::nanoseconds cpu_time = kCpuTime);
  // False, and the budget spent, when fewer than units are left or the
  // deadline has passed.
  bool Charge(size_t units);
  size_t limit() const { return limit_; }
  bool spent() const { return spent_; }
  // Spent by the deadline rather than by the units.
  bool out_of_time() const { return out_of_time_; }
  // What was exceeded once spent, for a reason: "the 100000 steps", or
  // "the 1 s of processor time".
  std::string Exceeded() const;

  // The calling thread's processor time.
  static std::chrono::nanoseconds ThreadCpuNow();

 private:
  static constexpr size_t kClockCalls = 16;
  static constexpr size_t kClockUnits = 64;

  size_t limit_;
  size_t left_;
  std::chrono::nanoseconds cpu_time_;
  std::chrono::nanoseconds deadline_;
  size_t unclocked_calls_ = 0;
  size_t unclocked_units_ = 0;
  bool spent_ = false;
  bool out_of_time_ = false;
};

struct PathTrustResult;

// Someone besides root who could have changed what a path names up to some
// point of a walk: one user, or anyone (a group that is not its directory
// owner's alone, others).
struct PathTrustWriter {
  enum class Why {
    kOwner,         // uid owns where
    kAclUser,       // uid may write where through its ACL
    kGroup,         // where's group gid, not its owner's alone, may write it
    kAclGroup,      // the group gid, not where's owner's alone, may write it through its ACL
    kOthers,        // others may write where (sticky or not)
    kUnreadableAcl  // where's group may write it and its ACL cannot be read (acl_error)
  };
  Why why = Why::kOwner;
  uid_t uid = 0;          // the user (kOwner, kAclUser)
  gid_t gid = 0;          // the group (kGroup, kAclGroup)
  bool sticky = false;    // kOthers: where is sticky
  std::string where;      // the directory that first let them in
  std::string moved;      // the entry of where the path went on through
  std::string acl_error;  // kUnreadableAcl: why
  // kGroup, kAclGroup: why the group is not the owner's alone, after its
  // name (", of which ndbadm (uid 995) is a member too").
  std::string group_why;
};

// What let the writer in, after where's name: "is owned by u (uid N)",
// "is writable by others", ... (reads the user and group databases).
std::string DescribeWriter(const PathTrustWriter& writer);

// A symbolic link the walk met, as policy.link_rule sees it.
struct PathTrustLink {
  std::string where;       // the link's path, the links before it resolved
  std::string text;        // what the link holds
  struct stat link {};     // the link itself
  struct stat directory {};  // the directory that holds it
  struct stat reached {};  // what it leads to, every link on the way there resolved
  // Who besides root could have changed what the path named before the
  // link, from "/" through every directory passed (the directories the
  // text of earlier links passed among them), the link's own directory
  // included: each user once, with the first directory that let them in.
  // For a link met in the text of an absolute link, from the "/" that text
  // starts at.
  std::vector<PathTrustWriter> writers;
  bool anyone = false;       // and anyone: anyone_by says where
  PathTrustWriter anyone_by;
  // A magic link of /proc (what a process holds: /proc/<pid>/root, cwd,
  // fd/<n> ...), which names an object its text does not: the rule is asked
  // when the link is met, its text is not walked and reached is not filled.
  bool magic = false;
};

struct PathTrustPolicy {
  std::vector<uid_t> owners;  // allowed owners of every component; empty: any owner
  bool follow_links = true;
  bool group_writable_ok = false;
  // Groups whose write permission a component may carry when
  // group_writable_ok is false (the groups of the user a program runs as).
  std::vector<gid_t> writable_groups;
  // The budget the walk charges, shared by the walks of one check (not
  // owned); null: the walk has one of its own.
  WalkBudget* budget = nullptr;
  // When set, decides every symbolic link met once the walk has walked what
  // the link holds and knows what it reaches (a magic link of /proc at
  // once): 0 keeps the link followed, a negative errno fails the walk there
  // (with result->reason). follow_links and owners then say nothing about
  // links. With a link_rule the walk also keeps, for every directory it
  // passes, its owner and everyone who may write it (PathTrustLink::
  // writers): a directory its group may write (the mode's group bit, or
  // with an access ACL the owning-group entry under the mask) counts as its
  // owner's when no one else can be in that group (AccountSnapshot::
  // WhyNotOwnersAlone, utils/account_db.h: no other member or primary
  // user, no group password, named as the owner where the databases are
  // not local files alone, a source whose service is not there adding no
  // one; a root-owned directory only through gid 0, and gid 0 by the same
  // test, users of it who cannot log in counting as no one) and
  // as anyone's otherwise; a named ACL user who may write it counts as that
  // user, a named group as a group is counted; a directory others may
  // write counts as anyone's, except that a sticky directory whose entry
  // the walk goes on through is a directory owned by root or by the sticky
  // directory's owner, which no one but its owner may write (mode bits and
  // ACL), counts as its owner's alone (only an entry's owner or the
  // directory's owner renames one there, and moving a directory into
  // another parent needs write on it); a sticky directory the walk ends on,
  // or left through a link or another entry, counts as before. The ACL is
  // read only where the
  // mode's group bit (the mask) grants write; each read costs the budget a
  // unit per 64 bytes, and asking the process's user and group databases
  // (once a walk) what that costs. A link met in an absolute link's text is
  // judged by who was kept from the "/" the text starts at; the link itself
  // by who was kept before it; past it, both carry on.
  std::function<int(const PathTrustLink& link, PathTrustResult* result)> link_rule;
  // False: no component is checked against owners and modes (a link_rule
  // alone decides).
  bool check_components = true;
};

struct PathTrustResult {
  struct stat final_stat {};  // the object the path names, links resolved
  std::string resolved;       // the path walked, links replaced by their targets
  std::string reason;         // why the walk failed
  // With a link_rule, on success: who besides root could have changed what
  // the path names or, when it names a directory, what is named in it: the
  // writers kept from "/" through every directory passed (those the texts
  // of links passed among them) and the directory the walk ends on, each
  // user once with the first directory that let them in, and whether
  // anyone could (anyone_by says where). Both empty: root alone.
  std::vector<PathTrustWriter> writers;
  bool anyone = false;
  PathTrustWriter anyone_by;
  // With a link_rule, on success, when the walk ends on a sticky directory:
  // who besides root could have put there a directory entry owned by root
  // or by the sticky directory's owner that no one else may write
  // (StickyEntryOfOwners): those kept before it and its owner.
  bool sticky_end = false;
  std::vector<PathTrustWriter> entry_writers;
  bool entry_anyone = false;
  PathTrustWriter entry_anyone_by;
};

// *alone when the object fd (O_PATH will do), which st describes, is a
// directory owned by root or dir_owner that no one but its owner may write
// (mode bits and access ACL, a writing group counted as the walk counts
// it): in a sticky directory of dir_owner's no one else could have put it
// at its name. 0, or -E2BIG past a budget of its own (*alone false).
int StickyEntryOfOwners(int fd, const struct stat& st, uid_t dir_owner, bool* alone);

int CheckPathTrust(const std::string& path, const PathTrustPolicy& policy,
                   PathTrustResult* result);

int WalkTrustedPath(const std::string& path, const PathTrustPolicy& policy,
                    PathTrustResult* result, UniqueFd* object);

// Where a walk stopped short of its end.
struct PathTrustStop {
  std::string where;     // the component refused, or the directory that lacks the next name
  struct stat st {};     // that object, as the walk saw it
  bool missing = false;  // -ENOENT: where names the directory that would hold the missing name
  UniqueFd dir;          // missing: that directory's O_PATH descriptor, as the walk held it
};

// WalkTrustedPath (object may be null) that, when it fails at a component
// (a rule broken or a name missing), also fills *stop; stop->where stays
// empty when the walk failed otherwise (not an absolute path, a link that
// cannot be read, too many links).
int WalkTrustedPathNoting(const std::string& path, const PathTrustPolicy& policy,
                          PathTrustResult* result, UniqueFd* object, PathTrustStop* stop);

// One component, the object of the descriptor fd (O_PATH will do) that st
// describes, checked against policy as the walk checks it, where naming it
// in the reason, charging policy.budget (or one of its own) for an ACL it
// reads. With sticky_ok false a sticky directory gets no
// exemption: for a directory searched for names, not only passed through,
// the sticky bit stops renames and removals but not new names. 0, or
// -EPERM (-E2BIG past the budget) with result->reason.
int CheckTrustedComponent(int fd, const struct stat& st, const std::string& where,
                          const PathTrustPolicy& policy, bool sticky_ok, PathTrustResult* result);

// "name (gid N)", or "gid N" for a group the group database does not know.
std::string GroupName(gid_t gid);

// Only root (uid 0) may own or write any component.
int CheckRootOnlyPath(const std::string& path, PathTrustResult* result);

// The walk of what only root, owner and the groups in groups (owner's own)
// can change: every component owned by root or owner, none writable by
// others unless sticky, one writable by its group only when that group is
// in groups (empty: none may be). Links followed.
PathTrustPolicy OwnerControlPolicy(uid_t owner, const std::vector<gid_t>& groups);

// DecideProgramRunner's walk for a program run as owner: 0 when path,
// walked under OwnerControlPolicy(owner, groups), names an executable
// regular file; a negative errno with result->reason otherwise. budget,
// when given, is charged for the walk (else the walk has its own).
int CheckProgramOfOwner(const std::string& path, uid_t owner, const std::vector<gid_t>& groups,
                        PathTrustResult* result, WalkBudget* budget = nullptr);

enum class ProgramRunner { kRoot, kOwner, kRefused };

struct ProgramDecision {
  ProgramRunner runner = ProgramRunner::kRefused;
  uid_t owner = 0;     // the program file's owner
  std::string reason;  // why it does not run as root (kOwner) or at all (kRefused)
};

ProgramDecision DecideProgramRunner(const std::string& path,
                                    const std::vector<uid_t>& root_owners = {0});

}  // namespace utils

// The rule for what root finds at a name, the record and mark of what the
// agent made for a restore, and the new-directory road.
#include "vxa/backup_agent_utils_found.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/identity.h"
#include "utils_types.h"
#include "utils/scoped_profile_context.h"
#include "utils/stringutils.h"

namespace vxa {

const char MadeObjects::kMarkName[] = "trusted.vxa.made";

namespace {

constexpr size_t kShownPathBytes = 512;
// The mode a directory is made with, until it is checked to be ours.
constexpr mode_t kMadeDirectoryMode = 0700;

int NegErrno() { return errno > 0 ? -errno : -EIO; }

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The birth time of the object at fd, when the file system keeps one.
bool BirthTime(int fd, struct timespec* born) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BTIME,
              &stx) != 0 ||
      (stx.stx_mask & STATX_BTIME) == 0) {
    return false;
  }
  born->tv_sec = static_cast<time_t>(stx.stx_btime.tv_sec);
  born->tv_nsec = static_cast<long>(stx.stx_btime.tv_nsec);
  return true;
}

// The mark's value: the restore, then each name, each ended by a NUL.
std::string MarkValue(const std::string& restore, const std::vector<std::string>& names) {
  std::string value = restore;
  value.push_back('\0');
  for (const std::string& name : names) {
    if (value.size() + name.size() + 1 > MadeObjects::kMarkBytes) break;
    value += name;
    value.push_back('\0');
  }
  return value;
}

// The mark of the object at fd, split: false when it has none (or it
// cannot be read).
bool ReadMark(int fd, std::string* restore, std::vector<std::string>* names) {
  std::string value(MadeObjects::kMarkBytes + 1, '\0');
  const ssize_t n = ::getxattr(FdPath(fd).c_str(), MadeObjects::kMarkName, &value[0],
                               value.size());
  if (n <= 0 || static_cast<size_t>(n) > MadeObjects::kMarkBytes || value[n - 1] != '\0') {
    return false;
  }
  value.resize(static_cast<size_t>(n));
  size_t start = 0;
  bool first = true;
  names->clear();
  while (start < value.size()) {
    const size_t end = value.find('\0', start);
    std::string part = value.substr(start, end - start);
    if (first) {
      *restore = std::move(part);
      first = false;
    } else {
      names->push_back(std::move(part));
    }
    start = end + 1;
  }
  return !first;
}

// Whether the mark was set: a file system without the attribute leaves the
// record alone to know the object.
bool WriteMark(int fd, const std::string& restore, const std::vector<std::string>& names) {
  const std::string value = MarkValue(restore, names);
  return ::setxattr(FdPath(fd).c_str(), MadeObjects::kMarkName, value.data(), value.size(), 0) ==
         0;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Still root's and private as the agent made it: a file with no group or
// other bits, a directory of mode 0700 or the key mode (a set-group-ID bit
// from its parent aside), or root's symbolic link.
bool RootPrivate(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    const mode_t mode = st.st_mode & 05777;
    return mode == 0700 || mode == kKeyDirectoryMode;
  }
  // A link's mode is no one's to set; root's link is one no user made.
  if (S_ISLNK(st.st_mode)) return true;
  return S_ISREG(st.st_mode) && (st.st_mode & 07077) == 0;
}

std::string KindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISREG(st.st_mode)) return "a file";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  return "an entry";
}

}  // namespace

struct MadeObjects::State {
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 1000003u ^
                                   static_cast<uint64_t>(k.dev));
    }
  };
  struct Entry {
    std::string restore;
    std::vector<std::string> names;
    bool has_birth = false;
    struct timespec birth {};
    bool marked = false;
  };
  struct HeldEntry {
    Held fd;
    Key key;
  };

  std::mutex mutex;
  std::unordered_map<Key, Entry, KeyHash> objects;
  std::deque<Key> order;  // oldest first
  // restore + NUL + name: the object noted last for it.
  std::unordered_map<std::string, Key> last;
  // restore + NUL + name: the descriptor the file was made with, and the
  // order of use (least recent first).
  std::unordered_map<std::string, HeldEntry> held;
  std::deque<std::string> held_order;

  static std::string LastKey(const std::string& restore, const std::string& name) {
    std::string key = restore;
    key.push_back('\0');
    key += name;
    return key;
  }

  // Called with the mutex held.
  void ForgetOldest() {
    while (objects.size() > kCapacity && !order.empty()) {
      const Key key = order.front();
      order.pop_front();
      auto it = objects.find(key);
      if (it == objects.end()) continue;
      for (const std::string& name : it->second.names) {
        auto named = last.find(LastKey(it->second.restore, name));
        if (named != last.end() && named->second == key) last.erase(named);
      }
      objects.erase(it);
    }
  }

  // Called with the mutex held: the names an entry had no longer lead to
  // its object (it is replaced by a new object on the same inode).
  void ForgetNames(const Key& key, const Entry& entry) {
    for (const std::string& name : entry.names) {
      auto named = last.find(LastKey(entry.restore, name));
      if (named != last.end() && named->second == key) last.erase(named);
    }
  }

  // Called with the mutex held.
  void ForgetOldestHeld() {
    while (held.size() > kHeldDescriptors && !held_order.empty()) {
      held.erase(held_order.front());
      held_order.pop_front();
    }
  }
  // Called with the mutex held.
  void EraseHeld(const std::string& last_key) {
    if (held.erase(last_key) == 0) return;
    auto at = std::find(held_order.begin(), held_order.end(), last_key);
    if (at != held_order.end()) held_order.erase(at);
  }

  // Called with the mutex held: whether entry, the record of the object st
  // (fd) for restore, has name and is that object.
  static bool Identifies(const Entry& entry, int fd, const struct stat& st, const Key& key,
                         const std::string& restore, const std::string& name,
                         const std::unordered_map<std::string, Key>& last) {
    if (entry.restore != restore ||
        std::find(entry.names.begin(), entry.names.end(), name) == entry.names.end()) {
      return false;
    }
    if (entry.has_birth) {
      struct timespec birth {};
      return BirthTime(fd, &birth) && SameTime(birth, entry.birth);
    }
    // The mark, where it was set, is read by the caller.
    if (entry.marked) return false;
    auto named = last.find(LastKey(restore, name));
    return RootPrivate(st) && named != last.end() && named->second == key;
  }
};

FoundOwner FoundOwner::OfRecord(const utils::Stat& stat) {
  if (stat.__isset.acl && stat.acl.__isset.linux && stat.acl.linux.uid >= 0) {
    return Of(static_cast<uid_t>(stat.acl.linux.uid));
  }
  return None();
}

MadeObjects& MadeObjects::Process() {
  static MadeObjects* made = new MadeObjects();
  return *made;
}

MadeObjects::MadeObjects() : state_(std::make_shared<State>()) {}

void MadeObjects::Note(int fd, const struct stat& st, const std::string& path, bool mark) {
  State::Entry entry;
  entry.restore = RestoreKey();
  entry.names.push_back(path);
  entry.has_birth = BirthTime(fd, &entry.birth);
  entry.marked = mark && WriteMark(fd, entry.restore, entry.names);
  State& s = *state_;
  const State::Key key{st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.objects.find(key);
  if (it == s.objects.end()) {
    s.order.push_back(key);
    it = s.objects.emplace(key, State::Entry()).first;
  } else {
    s.ForgetNames(key, it->second);
  }
  const std::string last_key = State::LastKey(entry.restore, path);
  s.last[last_key] = key;
  // A descriptor held for the name belongs to the object made before.
  auto held = s.held.find(last_key);
  if (held != s.held.end() && !(held->second.key == key)) s.EraseHeld(last_key);
  it->second = std::move(entry);
  s.ForgetOldest();
}

void MadeObjects::AddName(int fd, const struct stat& st, const std::string& path) {
  const std::string restore = RestoreKey();
  State& s = *state_;
  const State::Key key{st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.objects.find(key);
    if (it != s.objects.end() && it->second.restore == restore) {
      std::vector<std::string>& names = it->second.names;
      if (std::find(names.begin(), names.end(), path) == names.end() &&
          names.size() < kNamesPerObject) {
        names.push_back(path);
      }
      s.last[State::LastKey(restore, path)] = key;
    }
  }
  std::string marked;
  std::vector<std::string> names;
  if (ReadMark(fd, &marked, &names) && marked == restore &&
      std::find(names.begin(), names.end(), path) == names.end()) {
    names.push_back(path);
    WriteMark(fd, restore, names);
  }
}

bool MadeObjects::MadeFor(int fd, const struct stat& st, const std::string& path) {
  const std::string restore = RestoreKey();
  const std::string last_key = State::LastKey(restore, path);
  State& s = *state_;
  const State::Key key{st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Held, the object made for the name cannot be freed: its device and
    // inode are its alone.
    auto held = s.held.find(last_key);
    if (held != s.held.end()) return held->second.key == key;
    auto it = s.objects.find(key);
    if (it != s.objects.end() &&
        State::Identifies(it->second, fd, st, key, restore, path, s.last)) {
      return true;
    }
  }
  std::string marked;
  std::vector<std::string> names;
  return ReadMark(fd, &marked, &names) && marked == restore &&
         std::find(names.begin(), names.end(), path) != names.end();
}

bool MadeObjects::LastMade(const std::string& path, dev_t* dev, ino_t* ino) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.last.find(State::LastKey(RestoreKey(), path));
  if (it == s.last.end()) return false;
  *dev = it->second.dev;
  *ino = it->second.ino;
  return true;
}

bool MadeObjects::Recorded(const std::string& path) {
  const std::string last_key = State::LastKey(RestoreKey(), path);
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.last.count(last_key) != 0 || s.held.count(last_key) != 0;
}

bool MadeObjects::HoldsUnmarked(const struct stat& st) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.objects.find(State::Key{st.st_dev, st.st_ino});
  return it != s.objects.end() && !it->second.marked;
}

void MadeObjects::Hold(const std::string& path, const Held& fd, const struct stat& st) {
  if (!fd) return;
  const std::string last_key = State::LastKey(RestoreKey(), path);
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.held.find(last_key);
  if (it == s.held.end()) s.held_order.push_back(last_key);
  s.held[last_key] = State::HeldEntry{fd, State::Key{st.st_dev, st.st_ino}};
  s.ForgetOldestHeld();
}

MadeObjects::Held MadeObjects::Take(const std::string& path) {
  const std::string last_key = State::LastKey(RestoreKey(), path);
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.held.find(last_key);
  if (it == s.held.end()) return Held();
  // A use: the descriptor is let go after those used less recently.
  auto at = std::find(s.held_order.begin(), s.held_order.end(), last_key);
  if (at != s.held_order.end()) {
    s.held_order.erase(at);
    s.held_order.push_back(last_key);
  }
  return it->second.fd;
}

void MadeObjects::Release(const std::string& path) {
  const std::string last_key = State::LastKey(RestoreKey(), path);
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.EraseHeld(last_key);
}

void MadeObjects::ReleaseRestore() {
  std::string prefix = RestoreKey();
  prefix.push_back('\0');
  std::vector<Held> released;  // closed once the lock is let go
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.held_order.begin(); it != s.held_order.end();) {
    if (it->compare(0, prefix.size(), prefix) != 0) {
      ++it;
      continue;
    }
    auto held = s.held.find(*it);
    if (held != s.held.end()) {
      released.push_back(std::move(held->second.fd));
      s.held.erase(held);
    }
    it = s.held_order.erase(it);
  }
}

void MadeObjects::ReleaseAll() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.held.clear();
  s.held_order.clear();
}

void MadeObjects::Clear() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.objects.clear();
  s.order.clear();
  s.last.clear();
  s.held.clear();
  s.held_order.clear();
}

std::string RestoreKey() {
  std::unique_ptr<common::JobContext> context;
  if (!utils::GetJobContext(&context) || !context) return "";
  return context->job_type + "_" + context->job_id + "_" + std::to_string(context->instance_id);
}

struct timespec FileSystemClockNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

int BornSince(int fd, const struct timespec& since) {
  struct timespec born {};
  if (!BirthTime(fd, &born)) return -1;
  return born.tv_sec > since.tv_sec || (born.tv_sec == since.tv_sec && born.tv_nsec >= since.tv_nsec)
             ? 1
             : 0;
}

int MayChangeFound(const utils::WalkedParent& parent, int fd, const struct stat& st,
                   const std::string& path, const FoundOwner& owner, std::string* why) {
  // Who could have put what is at the name there: the directory's writers,
  // known once per directory, with the sticky clause applied to the object
  // found (root's own directory in /tmp is root's). In a tree only root can
  // change, nothing else is asked.
  const utils::NameWriters* writers = nullptr;
  const int r = parent.WritersOf(fd, st, &writers);
  if (r != 0) {
    *why = "who could have put " + utils::ShowControlBytes(path, kShownPathBytes) +
           " there is not known: " + utils::StrErrorR(-r);
    return r;
  }
  if (writers->RootAlone()) return 0;
  MadeObjects& made = MadeObjects::Process();
  if (made.MadeFor(fd, st, path)) return 0;
  if (made.Recorded(path)) {
    // What this restore made for the name is gone from it: whatever is
    // there now (a user's object on a freed inode, another made object
    // moved there) is not it.
    *why = "it is " + KindOf(st) + " owned by " + utils::UserName(st.st_uid) +
           ", not the object this restore made for that name: " + writers->Why() +
           (writers->anyone ? ", so anyone could have put it there"
                            : ", who could have put it there");
    return -EPERM;
  }
  uid_t expected = owner.uid;
  const bool known = owner.named || writers->SoleUser(&expected);
  if (known && expected != 0 && st.st_uid == expected) return 0;

  *why = "it is " + KindOf(st) + " owned by " + utils::UserName(st.st_uid);
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
    *why += " and has " + std::to_string(st.st_nlink) + " links";
  }
  if (!known) {
    *why += ", this restore did not make it and more than one user besides root could "
            "change its directory";
  } else if (expected == 0) {
    *why += " and this restore did not make it, while the request expects root's own";
  } else {
    *why += ", not by " + utils::UserName(expected) +
            (owner.named ? " as the request expects"
                         : ", the one user besides root who could change its directory") +
            ", and this restore did not make it";
  }
  *why += ": " + writers->Why() +
          (writers->anyone ? ", so anyone could have put it there" : ", who could have put it there");
  return -EPERM;
}

bool OthersMayChange(const utils::WalkedParent& parent) {
  const utils::NameWriters* writers = nullptr;
  return parent.Writers(&writers) == 0 && !writers->RootAlone();
}

void NoteMade(const utils::WalkedParent& parent, int fd, const struct stat& st,
              const std::string& path) {
  MadeObjects::Process().Note(fd, st, path, OthersMayChange(parent));
}

int MakeDirectoryAt(const std::shared_ptr<::filesystem::PosixInterface>& posix,
                    const utils::WalkedParent& parent, utils::UniqueFd* made, struct stat* st,
                    std::string* why) {
  made->reset();
  const struct timespec since = FileSystemClockNow();
  const char* name = parent.name().c_str();
  // Where no birth time tells the new directory from one put at its name,
  // the key mode does.
  struct timespec unused {};
  const bool others = OthersMayChange(parent);
  const bool keyed = others && !BirthTime(parent.dir(), &unused);
  const mode_t made_mode = keyed ? kKeyDirectoryMode : kMadeDirectoryMode;
  if (posix->mkdirat(parent.dir(), name, made_mode) != 0) return NegErrno();
  // Opened by its name without following a link, and checked to be the
  // directory just made: a directory exchanged for the name meanwhile (root's
  // lost+found, one an earlier call made) is refused, never taken.
  utils::UniqueFd fd(posix->openat(parent.dir(), name,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0));
  if (fd.get() < 0) {
    const int e = NegErrno();
    *why = "cannot open the directory just made: " + utils::StrErrorR(-e);
    return e;
  }
  if (posix->fstat(fd.get(), st) != 0) {
    const int e = NegErrno();
    *why = "cannot stat the directory just made: " + utils::StrErrorR(-e);
    return e;
  }
  std::string not_ours;
  if (!S_ISDIR(st->st_mode)) {
    not_ours = "it is not a directory";
  } else if (st->st_uid != ::geteuid()) {
    not_ours = "it is owned by " + utils::UserName(st->st_uid);
  } else if ((st->st_mode & 05777) != made_mode) {
    // (A set-group-ID bit comes from the parent.)
    char mode[8];
    char wanted[8];
    std::snprintf(mode, sizeof(mode), "0%o", static_cast<unsigned>(st->st_mode & 07777));
    std::snprintf(wanted, sizeof(wanted), "0%o", static_cast<unsigned>(made_mode));
    not_ours = std::string("its mode is ") + mode + ", not " + wanted;
  }
  if (not_ours.empty()) {
    const int born = BornSince(fd.get(), since);
    std::string restore;
    std::vector<std::string> names;
    if (born == 0) {
      not_ours = "it was made before this call began";
    } else if (born < 0 && others && !keyed) {
      not_ours = "the file system keeps no birth time to tell it from one put there";
    } else if (born < 0 && others &&
               (ReadMark(fd.get(), &restore, &names) ||
                MadeObjects::Process().HoldsUnmarked(*st))) {
      // Of the key's mode too, but made by the agent for another name.
      not_ours = "it is a directory the agent made for another name";
    }
  }
  if (not_ours.empty()) {
    // Empty: only "." and "..".
    alignas(8) char buffer[512];
    const long n = ::syscall(SYS_getdents64, fd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      const int e = NegErrno();
      *why = "cannot list the directory just made: " + utils::StrErrorR(-e);
      return e;
    }
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        not_ours = "it is not empty";
        break;
      }
      at += entry->d_reclen;
    }
    ::lseek(fd.get(), 0, SEEK_SET);
  }
  if (!not_ours.empty()) {
    *why = "the directory at that name is not the one just made: " + not_ours;
    return -EPERM;
  }
  *made = std::move(fd);
  return 0;
}

}  // namespace vxa

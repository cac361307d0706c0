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

void WriteMark(int fd, const std::string& restore, const std::vector<std::string>& names) {
  const std::string value = MarkValue(restore, names);
  // A file system without the attribute leaves the record alone to know it.
  (void)::setxattr(FdPath(fd).c_str(), MadeObjects::kMarkName, value.data(), value.size(), 0);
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
  };

  std::mutex mutex;
  std::unordered_map<Key, Entry, KeyHash> objects;
  std::deque<Key> order;  // oldest first
  // restore + NUL + name: the object noted last for it.
  std::unordered_map<std::string, Key> last;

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
  if (mark) WriteMark(fd, entry.restore, entry.names);
  State& s = *state_;
  const State::Key key{st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.objects.find(key);
  if (it == s.objects.end()) {
    s.order.push_back(key);
    it = s.objects.emplace(key, State::Entry()).first;
  }
  s.last[State::LastKey(entry.restore, path)] = key;
  it->second = std::move(entry);
  s.ForgetOldest();
}

void MadeObjects::AddName(int fd, const struct stat& st, const std::string& path) {
  const std::string restore = RestoreKey();
  struct timespec birth {};
  const bool has_birth = BirthTime(fd, &birth);
  State& s = *state_;
  const State::Key key{st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.objects.find(key);
    if (it != s.objects.end() && it->second.restore == restore &&
        (!it->second.has_birth ||
         (has_birth && it->second.birth.tv_sec == birth.tv_sec &&
          it->second.birth.tv_nsec == birth.tv_nsec))) {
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
  struct timespec birth {};
  const bool has_birth = BirthTime(fd, &birth);
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.objects.find(State::Key{st.st_dev, st.st_ino});
    if (it != s.objects.end()) {
      const State::Entry& entry = it->second;
      // A birth time that differs is another object on a reused inode.
      const bool same = !entry.has_birth || (has_birth && entry.birth.tv_sec == birth.tv_sec &&
                                             entry.birth.tv_nsec == birth.tv_nsec);
      if (same && entry.restore == restore &&
          std::find(entry.names.begin(), entry.names.end(), path) != entry.names.end()) {
        return true;
      }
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

void MadeObjects::Clear() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.objects.clear();
  s.order.clear();
  s.last.clear();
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
  // Who could write the directory is known once per directory; in a tree
  // only root can change, nothing else is asked.
  const utils::NameWriters* writers = nullptr;
  const int r = parent.Writers(&writers);
  if (r != 0) {
    *why = "who could have put " + utils::ShowControlBytes(path, kShownPathBytes) +
           " there is not known: " + utils::StrErrorR(-r);
    return r;
  }
  if (writers->RootAlone()) return 0;
  if (MadeObjects::Process().MadeFor(fd, st, path)) return 0;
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
  if (posix->mkdirat(parent.dir(), name, kMadeDirectoryMode) != 0) return NegErrno();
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
  } else if ((st->st_mode & 05777) != kMadeDirectoryMode) {
    // (A set-group-ID bit comes from the parent.)
    char mode[8];
    std::snprintf(mode, sizeof(mode), "0%o", static_cast<unsigned>(st->st_mode & 07777));
    not_ours = std::string("its mode is ") + mode + ", not 0700";
  }
  if (not_ours.empty()) {
    const int born = BornSince(fd.get(), since);
    if (born == 0) {
      not_ours = "it was made before this call began";
    } else if (born < 0 && OthersMayChange(parent)) {
      not_ours = "the file system keeps no birth time to tell it from one put there";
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

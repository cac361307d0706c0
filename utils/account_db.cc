// The snapshot of the user and group databases that root's path walk asks
// whether a writing group is its directory owner's alone.
#include "utils/account_db.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <utility>

#include "utils/stringutils.h"

namespace utils {

// Fills a snapshot from the files (a friend of AccountSnapshot).
class AccountSnapshotBuilder {
 public:
  // Keeps a bare pointer, so the snapshot must outlive the builder.
  explicit AccountSnapshotBuilder(AccountSnapshot* snapshot) : s_(snapshot) {
    s_->readable_ = true;
  }

  // The calls depend on each other. Passwd comes before Group and Gshadow, which turn member names
  // into uids; Group comes before Gshadow, which finds gids by group name. Passwd and Group both
  // come before Nsswitch, which needs to know of "+" and "-" lines, and Finish comes after Shadow.
  void Passwd(const std::string& text);
  void Group(const std::string& text);
  void Gshadow(const std::string& text);
  void Shadow(const std::string& text);
  // served_by(source): "" when the source's service is not there, else
  // what answers for it.
  void Nsswitch(const std::string& text, bool found, const std::vector<std::string>& userdb,
                const std::function<std::string(const std::string&)>& served_by);
  // The first reason is kept: a later failure finds readable_ already false and leaves the text
  // alone.
  void Unreadable(const std::string& why) {
    if (s_->readable_) s_->unreadable_ = why;
    s_->readable_ = false;
  }
  // Takes the place of Nsswitch when that file exists but cannot be read. The local files still
  // count, but they are not taken as the full picture.
  void NotWhole(const std::string& why) {
    s_->whole_ = false;
    s_->not_whole_ = why;
  }
  void Finish();

 private:
  void AddMembers(const std::vector<gid_t>& gids, const std::string& list);

  AccountSnapshot* s_;
  // A name can stand on several lines with different ids, so it maps to a list and a membership by
  // name counts for every uid in it.
  std::unordered_map<std::string, std::vector<uid_t>> uids_of_name_;
  std::unordered_map<std::string, std::vector<gid_t>> gids_of_name_;
  bool compat_entries_ = false;  // a "+" or "-" line, which only "compat" reads as such
  // A user whose primary group is 0, as the password file gives them.
  struct RootGroupUser {
    uid_t uid;
    std::string name;
    bool no_login;  // locked in the password file, or a shell that refuses logins
    bool shadowed;  // the password is the shadow file's ("x")
  };
  std::vector<RootGroupUser> root_group_users_;
  std::unordered_map<std::string, bool> shadow_locked_;  // by name, from the shadow file
};

namespace {

// The lines of text that hold an entry: leading blanks skipped, empty and
// "#" lines left out (as the C library's files source reads them).
template <typename Each>
void ForEachEntry(const std::string& text, Each&& each) {
  size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline ends at the text's size; start then moves past the size and
    // the loop stops.
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t from = start;
    while (from < end && (text[from] == ' ' || text[from] == '\t')) ++from;
    if (from < end && text[from] != '#') each(text.substr(from, end - from));
    start = end + 1;
  }
}

// Takes digits alone, because strtoul itself would accept signs and leading blanks. The length
// limit keeps the number within a 64-bit unsigned long, and the last test cuts it to 32 bits:
// 4294967295 passes, 4294967296 does not. *id may have been written even when the result is false.
bool Id(const std::string& text, unsigned long* id) {
  if (text.empty() || text.size() > 10) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *id = std::strtoul(text.c_str(), nullptr, 10);
  return *id <= 0xffffffffUL;
}

// A field that lets someone who knows it into the group.
bool IsPassword(const std::string& field) {
  return !field.empty() && field[0] != '!' && field[0] != '*';
}

// A password field that lets no one log in with a password.
bool IsLocked(const std::string& field) {
  // Not the opposite of IsPassword: an empty field is neither a group password nor a lock.
  return !field.empty() && (field[0] == '!' || field[0] == '*');
}

// A login shell that refuses logins.
bool RefusesLogins(const std::string& shell) {
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole text is the base name.
  // "/usr/sbin/nologin" gives "nologin"; an empty shell does not count as refusing.
  const std::string base = shell.substr(shell.rfind('/') + 1);
  return base == "nologin" || base == "false";
}

// Tells whether a file is still the one that was read. A replacement renamed into place differs in
// inode, and an edit that sets mtime back still moves ctime. A missing file has a stamp too, its
// errno with zeros, so its appearing later makes the stamps differ.
struct FileStamp {
  int error = 0;  // errno of the stat, 0 when it is there
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static FileStamp Of(int err, const struct stat* st) {
    FileStamp stamp;
    stamp.error = err;
    if (st != nullptr) {
      stamp.dev = st->st_dev;
      stamp.ino = st->st_ino;
      stamp.size = st->st_size;
      stamp.mtime = st->st_mtim;
      stamp.ctime = st->st_ctim;
    }
    return stamp;
  }
  bool operator==(const FileStamp& o) const {
    return error == o.error && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Follows symbolic links as the open in ReadFile does, so both stamps describe the same target.
FileStamp StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileStamp::Of(errno, nullptr);
  return FileStamp::Of(0, &st);
}

// Reads path whole (a regular file of at most kMaxFileBytes) into *text,
// stamping it as read; 0 or an errno with *why.
int ReadFile(const std::string& path, std::string* text, FileStamp* stamp, std::string* why) {
  text->clear();
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is checked only afterwards, on the open
  // descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    *stamp = FileStamp::Of(err, nullptr);
    *why = path + " cannot be opened: " + strerror(err);
    return err;
  }
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
    *why = path + " cannot be stat'ed: " + strerror(err);
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    *why = path + " is not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > AccountDatabase::kMaxFileBytes) {
    err = EFBIG;
    *why = path + " is larger than " + std::to_string(AccountDatabase::kMaxFileBytes >> 20) +
           " MiB";
  }
  *stamp = err == 0 || err == EINVAL || err == EFBIG ? FileStamp::Of(0, &st)
                                                     : FileStamp::Of(err, nullptr);
  // On a good fstat the stamp dates from before the first read, so a write during the loop that
  // moves the size or times makes a later comparison fail.
  char buffer[65536];
  while (err == 0) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      *why = path + " cannot be read: " + strerror(err);
    } else if (n == 0) {
      break;
    } else if (text->size() + static_cast<size_t>(n) > AccountDatabase::kMaxFileBytes) {
      // The size is checked again here because the file can grow after the fstat. Exactly
      // kMaxFileBytes is still accepted.
      err = EFBIG;
      *why = path + " grew past " + std::to_string(AccountDatabase::kMaxFileBytes >> 20) + " MiB";
    } else {
      text->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // A failed read leaves no partial text, which lets Build hand the text to the parser without
  // looking at the result first.
  if (err != 0) text->clear();
  return err;
}

// Whether place (one of AccountSources::userdb) holds anything: a directory
// with an entry, or anything else that is there.
bool Holds(const std::string& place) {
  struct stat st;
  // lstat does not follow links, so even a dangling link counts as something that is there.
  if (::lstat(place.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  DIR* dir = ::opendir(place.c_str());
  // A directory that cannot be listed counts as holding something; doubt goes against treating the
  // local files as complete.
  if (dir == nullptr) return true;
  bool any = false;
  while (struct dirent* entry = ::readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  ::closedir(dir);
  return any;
}

// The directories the dynamic linker's configuration at path names, its
// "include" lines followed (globs, relative to the file's directory), at
// most a few deep and a few hundred files.
void LinkerDirs(const std::string& path, int depth, size_t* files,
                std::vector<std::string>* dirs) {
  constexpr int kMaxDepth = 4;
  constexpr size_t kMaxFiles = 256;
  // *files is shared by the whole recursion, so the limit covers all the files together and not
  // each include line. The depth limit ends cycles: a file that includes itself is read at depths
  // 0 to 4, five times, and then no more.
  if (path.empty() || depth > kMaxDepth || ++*files > kMaxFiles) return;
  std::string text;
  FileStamp stamp;
  std::string why;
  if (ReadFile(path, &text, &stamp, &why) != 0) return;
  const std::string here = path.substr(0, path.rfind('/') + 1);
  ForEachEntry(text, [&](const std::string& entry) {
    // ForEachEntry drops only lines that begin with "#", so a comment behind an entry is cut here.
    const std::string line = entry.substr(0, entry.find('#'));
    std::vector<std::string> words;
    for (const std::string& word : Split(line, " \t\r:,")) {
      if (!word.empty()) words.push_back(word);
    }
    if (words.empty()) return;
    if (words[0] == "include") {
      for (size_t i = 1; i < words.size(); ++i) {
        const std::string pattern = words[i][0] == '/' ? words[i] : here + words[i];
        glob_t found;
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
          for (size_t n = 0; n < found.gl_pathc; ++n) {
            LinkerDirs(found.gl_pathv[n], depth + 1, files, dirs);
          }
        }
        ::globfree(&found);
      }
      return;
    }
    if (words[0] == "hwcap") return;
    for (const std::string& word : words) {
      // Only absolute paths are taken, and a suffix from "=" on is dropped: "/opt/lib=libc6" gives
      // "/opt/lib".
      if (word[0] == '/') dirs->push_back(word.substr(0, word.find('=')));
    }
  });
}

// What answers for the name-service source name, or "" when its service is
// not there: its module's library is in none of dirs, or, for "sss",
// nothing is at sssd's socket. A name no module can have counts as there.
std::string ServedBy(const std::string& name, const std::vector<std::string>& dirs,
                     const std::string& sss_socket) {
  // The name becomes part of a file name below, so a slash or a dot must not get into it.
  const bool plain = !name.empty() && name.size() <= 64 &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '_' || c == '-';
                     });
  if (!plain) return "a source whose module cannot be looked for";
  const std::string library = "libnss_" + name + ".so.2";
  std::string installed;
  for (const std::string& dir : dirs) {
    struct stat st;
    const std::string at = dir + "/" + library;
    // Uses stat because a library's name may be a symbolic link; a link to nothing does not count
    // as installed.
    if (::stat(at.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      installed = at;
      break;
    }
  }
  if (installed.empty()) return "";
  if (name != "sss") return installed + " is installed";
  struct stat st;
  if (sss_socket.empty() || ::lstat(sss_socket.c_str(), &st) != 0) return "";
  return "sssd's socket " + sss_socket + " is there";
}

}  // namespace

void AccountSnapshotBuilder::Passwd(const std::string& text) {
  ForEachEntry(text, [&](const std::string& line) {
    // A line such as "+::::::" is only noted here for Nsswitch; it has no ids and falls out at the
    // test below.
    if (line[0] == '+' || line[0] == '-') compat_entries_ = true;
    const std::vector<std::string> f = Split(line, ':');
    unsigned long uid = 0;
    unsigned long gid = 0;
    if (f.size() < 4 || f[0].empty() || !Id(f[2], &uid) || !Id(f[3], &gid)) return;
    uids_of_name_[f[0]].push_back(static_cast<uid_t>(uid));
    // emplace keeps the first name of a uid that several lines share. The name serves only to word
    // messages.
    s_->user_names_.emplace(static_cast<uid_t>(uid), f[0]);
    // Root gets its name recorded but is not listed as a member, here or in AddMembers, so it does
    // not count as someone else in a group.
    if (uid == 0) return;
    if (gid == 0) {
      // Judged once the shadow file tells whether they can log in.
      const bool no_login =
          (f[1] != "x" && IsLocked(f[1])) || (f.size() > 6 && RefusesLogins(f[6]));
      // "op:x:11:0:op:/:/sbin/nologin" is kept with no_login true for its shell and shadowed true
      // for its "x". Finish decides whether the user joins gid 0.
      root_group_users_.push_back({static_cast<uid_t>(uid), f[0], no_login, f[1] == "x"});
      return;
    }
    // Creates the group when needed, so a primary group counts even if the group file has no line
    // for its gid.
    s_->groups_[static_cast<gid_t>(gid)].members.push_back(static_cast<uid_t>(uid));
  });
}

void AccountSnapshotBuilder::Shadow(const std::string& text) {
  ForEachEntry(text, [&](const std::string& line) {
    const std::vector<std::string> f = Split(line, ':');
    if (f.size() < 2 || f[0].empty()) return;
    const bool locked = IsLocked(f[1]);
    // A name twice: locked only when every entry is.
    const auto known = shadow_locked_.find(f[0]);
    if (known == shadow_locked_.end()) {
      shadow_locked_.emplace(f[0], locked);
    } else {
      known->second = known->second && locked;
    }
  });
}

void AccountSnapshotBuilder::AddMembers(const std::vector<gid_t>& gids, const std::string& list) {
  // Member names are split at commas and blanks.
  for (const std::string& name : Split(list, ", \t\r")) {
    if (name.empty()) continue;
    const auto known = uids_of_name_.find(name);
    for (const gid_t gid : gids) {
      AccountSnapshot::Group& group = s_->groups_[gid];
      // A name without a uid cannot be compared with the owner. The first such name is kept, and
      // it is enough for WhyNotOwnersAlone to turn the group down.
      if (known == uids_of_name_.end()) {
        if (group.unknown_member.empty()) group.unknown_member = name;
        continue;
      }
      for (const uid_t uid : known->second) {
        // Repeated uids are let in here; Finish removes them.
        if (uid != 0) group.members.push_back(uid);
      }
    }
  }
}

void AccountSnapshotBuilder::Group(const std::string& text) {
  ForEachEntry(text, [&](const std::string& line) {
    if (line[0] == '+' || line[0] == '-') compat_entries_ = true;
    const std::vector<std::string> f = Split(line, ':');
    unsigned long id = 0;
    if (f.size() < 3 || f[0].empty() || !Id(f[2], &id)) return;
    const gid_t gid = static_cast<gid_t>(id);
    // Gshadow knows groups by name only, so the gid is kept under the name for it.
    gids_of_name_[f[0]].push_back(gid);
    AccountSnapshot::Group& group = s_->groups_[gid];
    // "x" means that the password is in the shadow file, which Gshadow judges. Any other field
    // that is not empty and does not start with "!" or "*" counts as a password.
    if (f[1] != "x" && IsPassword(f[1])) group.password = true;
    if (f.size() > 3) AddMembers({gid}, f[3]);
  });
}

void AccountSnapshotBuilder::Gshadow(const std::string& text) {
  ForEachEntry(text, [&](const std::string& line) {
    const std::vector<std::string> f = Split(line, ':');
    const auto gids = gids_of_name_.find(f[0]);
    // A name that the group file does not have brings no gid, so its line adds nothing.
    if (gids == gids_of_name_.end()) return;
    if (f.size() > 1 && IsPassword(f[1])) {
      for (const gid_t gid : gids->second) s_->groups_[gid].password = true;
    }
    // Administrators may add members, so they count as members.
    if (f.size() > 2) AddMembers(gids->second, f[2]);
    if (f.size() > 3) AddMembers(gids->second, f[3]);
  });
}

void AccountSnapshotBuilder::Nsswitch(const std::string& text, bool found,
                                      const std::vector<std::string>& userdb,
                                      const std::function<std::string(const std::string&)>&
                                          served_by) {
  s_->whole_ = true;
  // Without the file the local files count as the whole of the databases, since whole_ was just
  // set.
  if (!found) return;
  // The userdb places are looked at when the first "systemd" turns up, and once at most, however
  // many databases name it.
  bool userdb_checked = false;
  bool userdb_holds = false;
  size_t start = 0;
  while (start < text.size() && s_->whole_) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    line = line.substr(0, line.find('#'));
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // A key of blanks alone becomes empty in these two steps and matches none of the names below.
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t\r") + 1);
    if (key != "passwd" && key != "group" && key != "initgroups") continue;
    std::vector<std::string> services;
    int depth = 0;
    std::string word;
    // The added blank ends the last word, so the loop needs no extra step after it.
    const std::string rest = line.substr(colon + 1) + " ";
    for (const char c : rest) {
      // The depth rises before the test and falls after it, so both brackets and what they enclose
      // stay out of the words: "files [NOTFOUND=return] sss" gives "files" and "sss".
      if (c == '[') ++depth;
      if (depth == 0 && c != ' ' && c != '\t' && c != '\r') {
        word += c;
      } else if (!word.empty()) {
        services.push_back(std::move(word));
        word.clear();
      }
      if (c == ']' && depth > 0) --depth;
    }
    for (const std::string& service : services) {
      // "compat" reads the same files and adds other sources only through "+" and "-" lines, so
      // without those it is as local as "files".
      bool local = service == "files" || (service == "compat" && !compat_entries_);
      if (service == "systemd") {
        if (!userdb_checked) {
          userdb_checked = true;
          userdb_holds = std::any_of(userdb.begin(), userdb.end(), Holds);
        }
        local = !userdb_holds;
      }
      if (local) continue;
      std::string answers;
      // "systemd" and "compat" have been judged above. Reaching this point means that they can add
      // accounts, so no module is looked for.
      if (service != "systemd" && service != "compat") {
        answers = served_by(service);
        // Not there: it answers nothing, as if it were not named.
        if (answers.empty()) continue;
      }
      // One source that can add accounts settles the matter: break leaves this loop, and the
      // cleared flag ends the one over the lines. The reason reads like "passwd: files sss; sss
      // answers: ...".
      s_->whole_ = false;
      std::string all;
      for (const std::string& s : services) all += " " + s;
      s_->not_whole_ = key + ":" + all;
      if (!answers.empty()) s_->not_whole_ += "; " + service + " answers: " + answers;
      break;
    }
  }
}

void AccountSnapshotBuilder::Finish() {
  // A user of gid 0 who cannot log in is no one who could act in it.
  for (const RootGroupUser& user : root_group_users_) {
    const auto shadow = shadow_locked_.find(user.name);
    // Only a lock that was actually found excludes the user. With no line in the shadow file, or
    // no readable shadow file, a user with "x" counts as able to log in.
    const bool locked = user.shadowed && shadow != shadow_locked_.end() && shadow->second;
    if (user.no_login || locked) continue;
    s_->groups_[0].members.push_back(user.uid);
  }
  for (auto& entry : s_->groups_) {
    std::vector<uid_t>& members = entry.second.members;
    // Someone can be a primary member and be listed by name as well, so duplicates go. The sorting
    // that unique needs also makes messages name the lowest other uid, whatever the order of the
    // lines.
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
  }
}

// Gives "op (uid 11)" for a known user and "uid 11" for an unknown one.
std::string AccountSnapshot::UserShown(uid_t uid) const {
  const auto known = user_names_.find(uid);
  const std::string id = "uid " + std::to_string(uid);
  return known == user_names_.end() ? id : known->second + " (" + id + ")";
}

// Asks the name service, not the files, and remembers the answer for the snapshot's life. The lock
// is not held during the lookup, which may be slow, so two threads may ask for the same uid at
// once; emplace then keeps the first answer. A failed lookup is remembered as an empty name, which
// WhyNotOwnersAlone turns down.
std::string AccountSnapshot::ServiceUserName(uid_t uid) const {
  {
    std::lock_guard<std::mutex> lock(memo_mu_);
    const auto known = service_users_.find(uid);
    if (known != service_users_.end()) return known->second;
  }
  std::string name;
  std::vector<char> buffer(16384);
  for (;;) {
    struct passwd record;
    struct passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found);
    // The buffer doubles from 16 KiB to at most 1 MiB, six times. If that is still too small, the
    // name stays empty.
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_name != nullptr) name = found->pw_name;
    break;
  }
  std::lock_guard<std::mutex> lock(memo_mu_);
  service_users_.emplace(uid, name);
  return name;
}

// Works like ServiceUserName, for a group and its listed members. A failed lookup is remembered
// with found false.
AccountSnapshot::ServiceGroup AccountSnapshot::ServiceGroupOf(gid_t gid) const {
  {
    std::lock_guard<std::mutex> lock(memo_mu_);
    const auto known = service_groups_.find(gid);
    if (known != service_groups_.end()) return known->second;
  }
  ServiceGroup group;
  std::vector<char> buffer(16384);
  for (;;) {
    struct ::group record;
    struct ::group* found = nullptr;
    const int rc = getgrgid_r(gid, &record, buffer.data(), buffer.size(), &found);
    // A group record carries its member list and can be long, so the limit here is 16 MiB, ten
    // doublings.
    if (rc == ERANGE && buffer.size() < (size_t{16} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->gr_name != nullptr) {
      group.found = true;
      group.name = found->gr_name;
      for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        // The record points into buffer, so names are copied out before it goes away.
        group.members.emplace_back(*member);
      }
    }
    break;
  }
  std::lock_guard<std::mutex> lock(memo_mu_);
  service_groups_.emplace(gid, group);
  return group;
}

// Returns "" when the group is the owner's alone, else a clause to put after the group's name. The
// files come first, since what they show is enough to turn a group down; the name service is asked
// only if they pass and are not the whole of the databases.
std::string AccountSnapshot::WhyNotOwnersAlone(uid_t owner, gid_t gid) const {
  // For root only gid 0 goes on to the checks below, and there another member still turns it down.
  if (owner == 0 && gid != 0) return ", which is not gid 0, the one group that is root's";
  if (!readable_) return ", which may hold anyone: " + unreadable_;
  const auto known = groups_.find(gid);
  if (known != groups_.end()) {
    const Group& group = known->second;
    for (const uid_t uid : group.members) {
      if (uid != owner) return ", of which " + UserShown(uid) + " is a member too";
    }
    if (!group.unknown_member.empty()) {
      return ", whose member " + group.unknown_member + " is no user of the password file";
    }
    if (group.password) return ", which has a group password";
  }
  // A gid that the files do not know gets here too; with local files alone, no one is listed in
  // it.
  if (whole_) return "";
  const std::string owner_name = ServiceUserName(owner);
  const ServiceGroup group = ServiceGroupOf(gid);
  // A group record lists members by name but not the users who have it as their primary group. The
  // group must therefore also bear its owner's name, the usual sign of a user's private group.
  if (!group.found || owner_name.empty() || group.name != owner_name) {
    return ", which is not named after its owner, and the user and group databases are not "
           "local files alone (" + not_whole_ + ")";
  }
  for (const std::string& member : group.members) {
    if (member != owner_name) return ", of which " + member + " is a member too";
  }
  return "";
}

namespace {

// Keeps one snapshot and hands it out by shared pointer, so a caller's copy stays valid after a
// rebuild. build_mu_ is taken before kept_mu_ wherever both are held, and a new path must keep
// that order. The freshness check and the build run without kept_mu_, so a caller who finds a
// fresh snapshot does not wait for a build.
class AccountDatabaseImpl : public AccountDatabase {
 public:
  explicit AccountDatabaseImpl(const AccountSources& sources)
      : sources_(std::make_shared<const AccountSources>(sources)) {}

  // *work is 1 for a kept snapshot; a build adds one for each full 4096 bytes read, so 10000 bytes
  // give 3.
  std::shared_ptr<const AccountSnapshot> Now(size_t* work) override {
    *work = 1;
    std::shared_ptr<const Kept> kept = Current();
    if (Fresh(kept.get())) return kept->snapshot;
    std::lock_guard<std::mutex> building(build_mu_);
    // Another thread may have built it meanwhile.
    kept = Current();
    if (Fresh(kept.get())) return kept->snapshot;
    std::shared_ptr<const AccountSources> sources;
    {
      std::lock_guard<std::mutex> lock(kept_mu_);
      sources = sources_;
    }
    size_t bytes = 0;
    std::shared_ptr<const Kept> built = Build(sources, &bytes);
    *work += bytes / 4096;
    std::lock_guard<std::mutex> lock(kept_mu_);
    // Compares pointers, not contents: a snapshot is kept only for the very set of sources it was
    // built from.
    if (sources_ == sources) kept_ = built;
    return built->snapshot;
  }

  // Waits for a running build to end, then drops the kept snapshot so that the next Now reads the
  // new sources.
  void SetSources(const AccountSources& sources) {
    std::lock_guard<std::mutex> building(build_mu_);
    std::lock_guard<std::mutex> lock(kept_mu_);
    sources_ = std::make_shared<const AccountSources>(sources);
    kept_.reset();
  }

 private:
  // A snapshot and what it was built from.
  struct Kept {
    std::shared_ptr<const AccountSnapshot> snapshot;
    // Fresh looks at these paths, the ones the snapshot was read from, and not at sources_.
    std::shared_ptr<const AccountSources> sources;
    // Build and Fresh share these positions by number, so a change of order must be made in both.
    std::vector<FileStamp> stamps;  // passwd, group, gshadow, nsswitch, shadow
    std::chrono::steady_clock::time_point built;
    // Where name-service modules were looked for, and each source
    // nsswitch.conf named with whether its service was there.
    std::vector<std::string> module_dirs;
    std::vector<std::pair<std::string, bool>> services;
  };

  std::shared_ptr<const Kept> Current() {
    std::lock_guard<std::mutex> lock(kept_mu_);
    return kept_;
  }

  static bool Fresh(const Kept* kept) {
    // The age limit renews what the stamps do not cover: the linker's configuration, the userdb
    // places and the name-service answers remembered in the snapshot. The clock is a steady one,
    // so setting the system time has no effect.
    if (kept == nullptr || std::chrono::steady_clock::now() - kept->built >= kMaxAge) {
      return false;
    }
    const AccountSources& s = *kept->sources;
    if (!(StampOf(s.passwd) == kept->stamps[0] && StampOf(s.group) == kept->stamps[1] &&
          StampOf(s.gshadow) == kept->stamps[2] && StampOf(s.nsswitch) == kept->stamps[3] &&
          StampOf(s.shadow) == kept->stamps[4])) {
      return false;
    }
    // A service come or gone (sssd started) changes who the sources add.
    for (const auto& service : kept->services) {
      // Only being there or not is compared, so a module that moves between two of the directories
      // does not force a rebuild.
      if (!ServedBy(service.first, kept->module_dirs, s.sss_socket).empty() != service.second) {
        return false;
      }
    }
    return true;
  }

  static std::shared_ptr<const Kept> Build(const std::shared_ptr<const AccountSources>& sources,
                                           size_t* bytes) {
    auto kept = std::make_shared<Kept>();
    kept->sources = sources;
    // Taken before the first read, so the age includes the time that the build takes.
    kept->built = std::chrono::steady_clock::now();
    kept->stamps.resize(5);
    auto snapshot = std::make_shared<AccountSnapshot>();
    AccountSnapshotBuilder builder(snapshot.get());
    std::string text;
    std::string why;
    // When the password or group file cannot be read the build still goes on with empty text, and
    // the snapshot says that the group may hold anyone.
    if (ReadFile(sources->passwd, &text, &kept->stamps[0], &why) != 0) builder.Unreadable(why);
    *bytes += text.size();
    builder.Passwd(text);
    if (ReadFile(sources->group, &text, &kept->stamps[1], &why) != 0) builder.Unreadable(why);
    *bytes += text.size();
    builder.Group(text);
    // A missing file is accepted and adds nothing. EACCES is accepted only when the effective uid
    // is not 0; for root it makes the snapshot unreadable.
    const int shadow = ReadFile(sources->gshadow, &text, &kept->stamps[2], &why);
    // A process not root's cannot read it, and reads the rest as before.
    if (shadow != 0 && shadow != ENOENT && !(shadow == EACCES && ::geteuid() != 0)) {
      builder.Unreadable(why);
    }
    *bytes += text.size();
    builder.Gshadow(text);
    // Whether a primary user of gid 0 can log in; without it, every one can.
    ReadFile(sources->shadow, &text, &kept->stamps[4], &why);
    *bytes += text.size();
    builder.Shadow(text);
    // A missing file means local files alone. Any other error only marks them as not whole, so the
    // name service is asked instead of every group being turned down.
    const int nsswitch = ReadFile(sources->nsswitch, &text, &kept->stamps[3], &why);
    *bytes += text.size();
    if (nsswitch != 0 && nsswitch != ENOENT) {
      builder.NotWhole(why);
    } else {
      kept->module_dirs = sources->nss_module_dirs;
      size_t files = 0;
      // Adds to the directories given in the sources. The list must be complete before Nsswitch
      // runs, because the lookups use it and Fresh repeats them with the same list.
      LinkerDirs(sources->ld_so_conf, 0, &files, &kept->module_dirs);
      Kept* probed = kept.get();
      // Each source is looked for once, however many databases name it, and
      // checked once again at each later call.
      std::unordered_map<std::string, std::string> answered;
      builder.Nsswitch(text, nsswitch == 0, sources->userdb, [&](const std::string& name) {
        const auto known = answered.find(name);
        if (known != answered.end()) return known->second;
        std::string answers = ServedBy(name, probed->module_dirs, sources->sss_socket);
        // Absent services are recorded too, so that Fresh notices when one appears. Sources behind
        // the first one that answers are not reached, and they cannot change the outcome while
        // that one is there.
        probed->services.emplace_back(name, !answers.empty());
        answered.emplace(name, answers);
        return answers;
      });
    }
    builder.Finish();
    kept->snapshot = std::move(snapshot);
    return kept;
  }

  std::mutex build_mu_;  // one build at a time
  std::mutex kept_mu_;   // sources_ and kept_
  std::shared_ptr<const AccountSources> sources_;
  std::shared_ptr<const Kept> kept_;
};

AccountDatabaseImpl& ProcessImpl() {
  // Made on first use and not destroyed, so code that runs during static destruction can still use
  // it.
  static AccountDatabaseImpl* const database = new AccountDatabaseImpl(AccountSources());
  return *database;
}

}  // namespace

std::unique_ptr<AccountDatabase> MakeAccountDatabase(const AccountSources& sources) {
  return std::make_unique<AccountDatabaseImpl>(sources);
}

AccountDatabase& ProcessAccountDatabase() { return ProcessImpl(); }

ScopedAccountSources::ScopedAccountSources(const AccountSources& sources) {
  ProcessImpl().SetSources(sources);
}

// Goes back to the default sources, not to those set before, so the end of an inner scope also
// ends the effect of an outer one.
ScopedAccountSources::~ScopedAccountSources() { ProcessImpl().SetSources(AccountSources()); }

}  // namespace utils

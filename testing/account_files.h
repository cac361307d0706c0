// Password, group and shadow group files (and an nsswitch.conf) of a test's
// own, for code that reads the user and group databases from files it is
// pointed at (utils/account_db.h): copies of the machine's or empty ones,
// with entries added, written into a directory of the test's. Nothing here
// touches the machine's own files.
//
//   testing_kit::AccountFiles files(dir.File("accounts"), /*copy_machine=*/true);
//   files.AddGroup("xteam", files.UnusedGid(), "root,vlmuser");
//   ASSERT_EQ("", files.Write());
//
// Entries are written in the order they were added, after the copied ones.
// Write() replaces each file by a new one (renamed over it), so a reader
// that watches a file's inode sees every write. AddGroup also adds the
// group's shadow entry ("name:!::" unless AddShadowGroup gives one). The
// shadow file holds, for the machine's users copied, only whether each one's
// password is locked ("*", else "x"), never the machine's hashes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_kit {

class AccountFiles {
 public:
  // dir is made when missing.
  AccountFiles(const std::string& dir, bool copy_machine);

  void AddUser(const std::string& name, uid_t uid, gid_t gid, const std::string& shell = "/bin/sh");
  // The user's shadow entry, with password as its password field.
  void AddShadowUser(const std::string& name, const std::string& password);
  void AddGroup(const std::string& name, gid_t gid, const std::string& members = "",
                const std::string& password = "x");
  void AddShadowGroup(const std::string& name, const std::string& password,
                      const std::string& admins, const std::string& members);
  // users users filler-u<i> (uid first + i, each its own primary group
  // first + i) and groups groups filler-g<i> (gid first + i, one member
  // each, the user of the same number when there is one).
  void AddFillers(int users, int groups, unsigned first);
  void SetNsswitch(const std::string& text) { nsswitch_ = text; }

  // "" or why a file could not be written.
  std::string Write();

  // A gid (uid) that neither the machine's databases nor these files use,
  // from 40000 up.
  gid_t UnusedGid();
  uid_t UnusedUid();

  std::string passwd() const { return dir_ + "/passwd"; }
  std::string group() const { return dir_ + "/group"; }
  std::string gshadow() const { return dir_ + "/gshadow"; }
  std::string shadow() const { return dir_ + "/shadow"; }
  // "passwd: files" and "group: files" unless SetNsswitch said otherwise.
  std::string nsswitch() const { return dir_ + "/nsswitch.conf"; }

 private:
  bool Used(unsigned id) const;

  std::string dir_;
  std::string passwd_text_;
  std::string group_text_;
  std::string gshadow_text_;
  std::string shadow_text_;
  std::string nsswitch_ = "passwd: files\ngroup: files\n";
  std::vector<std::string> shadowed_;  // groups AddShadowGroup gave an entry
  std::vector<std::string> pending_shadow_;  // AddGroup's names waiting for Write
  std::vector<unsigned> ids_;              // ids these files use
};

// A stand-in for a daemon's socket (sssd's, say): a Unix socket listening at
// path while it lives, removed when it goes. ok() is false when it could not
// be made.
class StandInSocket {
 public:
  explicit StandInSocket(const std::string& path);
  ~StandInSocket();
  StandInSocket(const StandInSocket&) = delete;
  StandInSocket& operator=(const StandInSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace testing_kit

#include "testing/account_files.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "testing/temp_dir.h"

namespace testing_kit {

AccountFiles::AccountFiles(const std::string& dir, bool copy_machine) : dir_(dir) {
  ::mkdir(dir_.c_str(), 0755);
  if (!copy_machine) return;
  ReadWholeFile("/etc/passwd", &passwd_text_);
  ReadWholeFile("/etc/group", &group_text_);
  ReadWholeFile("/etc/gshadow", &gshadow_text_);
  for (std::string* text : {&passwd_text_, &group_text_, &gshadow_text_}) {
    if (!text->empty() && text->back() != '\n') *text += '\n';
  }
  std::string machine_shadow;
  ReadWholeFile("/etc/shadow", &machine_shadow);
  size_t start = 0;
  while (start < machine_shadow.size()) {
    size_t end = machine_shadow.find('\n', start);
    if (end == std::string::npos) end = machine_shadow.size();
    const std::string line = machine_shadow.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const char first = colon + 1 < line.size() ? line[colon + 1] : ':';
    shadow_text_ += line.substr(0, colon) + (first == '!' || first == '*' ? ":*:" : ":x:") + "\n";
  }
}

void AccountFiles::AddShadowUser(const std::string& name, const std::string& password) {
  shadow_text_ += name + ":" + password + ":19000:0:99999:7:::\n";
}

void AccountFiles::AddUser(const std::string& name, uid_t uid, gid_t gid,
                           const std::string& shell) {
  passwd_text_ += name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::/home/" +
                  name + ":" + shell + "\n";
  ids_.push_back(uid);
  ids_.push_back(gid);
}

void AccountFiles::AddGroup(const std::string& name, gid_t gid, const std::string& members,
                            const std::string& password) {
  group_text_ += name + ":" + password + ":" + std::to_string(gid) + ":" + members + "\n";
  pending_shadow_.push_back(name);
  ids_.push_back(gid);
}

void AccountFiles::AddShadowGroup(const std::string& name, const std::string& password,
                                  const std::string& admins, const std::string& members) {
  gshadow_text_ += name + ":" + password + ":" + admins + ":" + members + "\n";
  shadowed_.push_back(name);
}

void AccountFiles::AddFillers(int users, int groups, unsigned first) {
  for (int i = 0; i < users; ++i) {
    AddUser("filler-u" + std::to_string(i), first + i, first + i);
  }
  for (int i = 0; i < groups; ++i) {
    AddGroup("filler-g" + std::to_string(i), first + i,
             i < users ? "filler-u" + std::to_string(i) : "");
  }
}

std::string AccountFiles::Write() {
  std::string shadow = gshadow_text_;
  for (const std::string& name : pending_shadow_) {
    if (std::find(shadowed_.begin(), shadowed_.end(), name) == shadowed_.end()) {
      shadow += name + ":!::\n";
    }
  }
  const std::pair<std::string, const std::string*> files[] = {
      {passwd(), &passwd_text_}, {group(), &group_text_}, {gshadow(), &shadow},
      {this->shadow(), &shadow_text_}, {nsswitch(), &nsswitch_}};
  for (const auto& file : files) {
    const std::string next = file.first + ".next";
    if (!WriteWholeFile(next, *file.second)) return "cannot write " + next;
    if (::rename(next.c_str(), file.first.c_str()) != 0) return "cannot rename " + next;
  }
  return "";
}

bool AccountFiles::Used(unsigned id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end() || ::getgrgid(id) != nullptr ||
         ::getpwuid(id) != nullptr;
}

gid_t AccountFiles::UnusedGid() {
  unsigned id = 40000;
  while (Used(id)) ++id;
  ids_.push_back(id);
  return id;
}

uid_t AccountFiles::UnusedUid() { return UnusedGid(); }

StandInSocket::StandInSocket(const std::string& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ok_ = fd_ >= 0 &&
        ::bind(fd_, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(fd_, 1) == 0;
}

StandInSocket::~StandInSocket() {
  if (fd_ >= 0) ::close(fd_);
  if (ok_) ::unlink(path_.c_str());
}

}  // namespace testing_kit

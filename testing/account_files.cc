#include "testing/account_files.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>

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
}

void AccountFiles::AddUser(const std::string& name, uid_t uid, gid_t gid) {
  passwd_text_ += name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::/home/" +
                  name + ":/bin/sh\n";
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
      {nsswitch(), &nsswitch_}};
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

}  // namespace testing_kit

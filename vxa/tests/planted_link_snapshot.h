// What the planted-link and planted-name tests hold must not change about
// root's file or directory: its inode, mode, owner, link count,
// modification time and content (a file's bytes, or a directory's sorted
// entries), taken without following a link at the path.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/tests/backup_agent_handler_test_util.h"

namespace planted_test {

struct Snapshot {
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t nlink = 0;
  int64_t mtime_ns = 0;
  std::string content;  // a file's bytes, or a directory's sorted entries
  bool operator==(const Snapshot& o) const {
    return ino == o.ino && mode == o.mode && uid == o.uid && gid == o.gid && nlink == o.nlink &&
           mtime_ns == o.mtime_ns && content == o.content;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  return out << "ino " << s.ino << " mode " << std::oct << s.mode << std::dec << " uid " << s.uid
             << " gid " << s.gid << " links " << s.nlink << " mtime_ns " << s.mtime_ns
             << " content [" << s.content << "]";
}

inline Snapshot Take(const std::string& path) {
  Snapshot s;
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  s.ino = st.st_ino;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.nlink = st.st_nlink;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (struct dirent* e = ::readdir(d)) names.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) s.content += n + " ";
  } else {
    s.content = handler_test::Slurp(path);
  }
  return s;
}

// A record of uid's: a file or directory of mode, its times 5000.
inline utils::Stat RecordOf(uid_t uid, gid_t gid, mode_t mode) {
  utils::Stat s;
  s.mode = static_cast<int32_t>(mode);
  s.mtime = 5000;
  s.__set_atime(5000);
  s.__set_acl(utils::Acl());
  s.acl.__set_linux(utils::LinuxAcl());
  s.acl.linux.mode = static_cast<int32_t>(mode);
  s.acl.linux.uid = static_cast<int32_t>(uid);
  s.acl.linux.gid = static_cast<int32_t>(gid);
  return s;
}

// One uncompressed extent at offset 0 holding data.
inline utils::FileExtent Plain(const std::string& data) {
  utils::FileExtent e;
  e.offset = 0;
  e.data = data;
  e.__set_uncompressed_length(static_cast<int64_t>(data.size()));
  e.compression_type = utils::SDCompType::NO_COMPRESSION;
  return e;
}

// A whole-file restore of data at path with stat: the item's status code,
// -1 when the answer holds no one item.
inline int FullRestore(vxa::BackupAgentFilesetHandler& fileset, const std::string& path,
                       const std::string& data, const utils::Stat& stat) {
  vxa::BulkRestoreRequest req;
  req.requests.resize(1);
  req.requests[0].__set_restore_full_request(vxa::RestoreFullRequest());
  vxa::RestoreFullRequest& full = req.requests[0].restore_full_request;
  full.path = path;
  full.stat = stat;
  full.stat.size = static_cast<int64_t>(data.size());
  full.extents_data = {Plain(data)};
  vxa::BulkRestoreResponse r;
  fileset.handleBulkFileRestore(r, req);
  return r.responses.size() == 1 ? static_cast<int>(r.responses[0].status.code) : -1;
}

// restoreBulkStat of stat on every path: the first item's code that is not
// 0, else 0; -1 when the answer does not hold one status an item.
inline int BulkStat(vxa::BackupAgentFilesetHandler& fileset, const std::vector<std::string>& paths,
                    const utils::Stat& stat) {
  vxa::RestoreBulkStatRequest req;
  for (const std::string& path : paths) {
    vxa::RestoreStatRequest item;
    item.path = path;
    item.stat = stat;
    req.items.push_back(item);
  }
  vxa::RestoreBulkStatResponse r;
  fileset.restoreBulkStat(r, req);
  if (r.item_status.size() != paths.size()) return -1;
  for (const common::Status& status : r.item_status) {
    if (status.code != 0) return static_cast<int>(status.code);
  }
  return 0;
}

}  // namespace planted_test

// What a local user puts at the last name a file or file-set call names, in
// the user's own directory: root's 0700 directory renamed there (a home's
// lost+found), a hard link of root's 0600 file, root's file of one link
// renamed there, a swap of the new directory's name for root's directory
// while the agent makes it, a swap of a prepared file for a hard link of
// root's. None of them is handed over or changed: root's directory or file
// keeps its entries or bytes, owner, mode, time and link count. The user's
// own directory and file still take the record, and a hard-linked pair the
// restore made keeps its links. Needs root and the test users.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_users.h"
#include "utils/identity.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/tests/backup_agent_handler_test_util.h"
#include "vxa/tests/planted_link_snapshot.h"

namespace {

using handler_test::Slurp;
using planted_test::Plain;
using planted_test::RecordOf;
using planted_test::Snapshot;
using planted_test::Take;

class PlantedNameTest : public handler_test::HandlerBench {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
    HandlerBench::SetUp();
    Serve();
    fileset_ = std::make_unique<vxa::BackupAgentFilesetHandler>(helper_);
    user_ = testing_kit::UidOf(testing_kit::kPlainUser);
    group_ = ::getpwuid(user_)->pw_gid;
    // The user reaches their home.
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
    home_ = Path("home");
    ASSERT_EQ(0, ::mkdir(home_.c_str(), 0755));
    ASSERT_EQ(0, ::chown(home_.c_str(), user_, group_));
  }

  int Code(const common::Status& s) const { return static_cast<int>(s.code); }

  int FullRestore(const std::string& path, const std::string& data, const utils::Stat& stat) {
    return planted_test::FullRestore(*fileset_, path, data, stat);
  }

  int BulkStat(const std::vector<std::string>& paths, const utils::Stat& stat) {
    return planted_test::BulkStat(*fileset_, paths, stat);
  }

  int CreateDirectory(const std::string& path, bool with_owner) {
    vxa::CreateDirectoryRequest req;
    req.absolute_path = path;
    if (with_owner) req.__set_owner(testing_kit::kPlainUser);
    vxa::CreateDirectoryResponse r;
    client_->createDirectory(r, req);
    return Code(r.status);
  }

  int Prepare(const std::string& path, int64_t size, bool truncate) {
    vxa::BulkPrepareWriteRequest req;
    req.prepare_requests.resize(1);
    req.prepare_requests[0].path = path;
    req.prepare_requests[0].size = size;
    req.prepare_requests[0].__set_should_truncate_file(truncate);
    vxa::BulkPrepareWriteResponse r;
    fileset_->handleBulkPrepareWrite(r, req);
    return r.prepare_responses.size() == 1 ? Code(r.prepare_responses[0]) : -1;
  }

  uid_t user_ = 0;
  gid_t group_ = 0;
  std::string home_;
  std::unique_ptr<vxa::BackupAgentFilesetHandler> fileset_;
};

// Each call on each thing the user put at its name. Root's object keeps all
// it had, the call fails with a status naming the path, except that a
// directory made without an owner is left as it is and answers OK, and a
// whole-file restore or a truncating prepare over a hard link puts a new
// file at the name (the record's bytes and owner), root's file keeping its
// own name alone; root's file of one name the user renamed there loses that
// name to the new file and is never written.
TEST_F(PlantedNameTest, WhatAUserPutAtTheNameIsLeftAsItWas) {
  enum Put { kRootsDirectory, kHardLinkOfRootsFile, kRootsFileRenamed };
  enum Outcome { kRefused, kLeftAndOk, kReplaced };
  struct Call {
    const char* name;
    Put put;
    Outcome outcome;
    std::function<int(const std::string& at)> run;
    std::string replaced_bytes = "";
  };
  const utils::Stat users_file = RecordOf(user_, group_, S_IFREG | 0644);
  const utils::Stat users_directory = RecordOf(user_, group_, S_IFDIR | 0755);
  const auto chmod = [&](const std::string& at) {
    vxa::ChmodRemoteFileRequest req;
    req.absolute_path = at;
    req.mode = 0666;
    vxa::ChmodRemoteFileResponse r;
    client_->chmodRemoteFile(r, req);
    return Code(r.status);
  };
  const auto chown = [&](const std::string& at) {
    vxa::ChownRemoteFileRequest req;
    req.absolute_path = at;
    req.__set_username(testing_kit::kPlainUser);
    req.timeout = 30;
    vxa::ChownRemoteFileResponse r;
    client_->chownRemoteFile(r, req);
    return Code(r.status);
  };
  const auto set_mtime = [&](const std::string& at) {
    vxa::SetMtimeRequest req;
    req.file_path = at;
    req.m_time = 5000;
    vxa::SetMtimeResponse r;
    client_->setMtime(r, req);
    return Code(r.status);
  };
  const auto stat_item = [&](const std::string& at) {
    vxa::BulkRestoreRequest req;
    req.requests.resize(1);
    req.requests[0].__set_restore_stat_symlink_request(vxa::RestoreStatAndSymlinkRequest());
    req.requests[0].restore_stat_symlink_request.path = at;
    req.requests[0].restore_stat_symlink_request.stat = users_file;
    vxa::BulkRestoreResponse r;
    fileset_->handleBulkFileRestore(r, req);
    return r.responses.size() == 1 ? Code(r.responses[0].status) : -1;
  };
  const auto full = [&](const std::string& at) { return FullRestore(at, "user's", users_file); };
  const auto file_stat = [&](const std::string& at) { return BulkStat({at}, users_file); };
  const auto prepare = [&](const std::string& at) { return Prepare(at, 3, true); };
  const auto prepare_kept = [&](const std::string& at) { return Prepare(at, 3, false); };
  const std::vector<Call> calls = {
      {"createDirectory with an owner", kRootsDirectory, kRefused,
       [&](const std::string& at) { return CreateDirectory(at, true); }},
      {"createDirectory without an owner", kRootsDirectory, kLeftAndOk,
       [&](const std::string& at) { return CreateDirectory(at, false); }},
      {"bulkCreateDirectory with an owner", kRootsDirectory, kRefused,
       [&](const std::string& at) {
         vxa::BulkCreateDirectoryRequest req;
         req.requests.resize(1);
         req.requests[0].absolute_path = at;
         req.requests[0].__set_owner(testing_kit::kPlainUser);
         vxa::BulkCreateDirectoryResponse r;
         client_->bulkCreateDirectory(r, req);
         return r.responses.size() == 1 ? Code(r.responses[0].status) : -1;
       }},
      {"restoreBulkStat of a directory record", kRootsDirectory, kRefused,
       [&](const std::string& at) { return BulkStat({at}, users_directory); }},
      {"chmodRemoteFile of the directory", kRootsDirectory, kRefused, chmod},
      {"chownRemoteFile of the directory", kRootsDirectory, kRefused, chown},
      {"full restore", kHardLinkOfRootsFile, kReplaced, full, "user's"},
      {"full restore", kRootsFileRenamed, kReplaced, full, "user's"},
      {"prepare-write", kHardLinkOfRootsFile, kReplaced, prepare, std::string(3, '\0')},
      {"prepare-write", kRootsFileRenamed, kReplaced, prepare, std::string(3, '\0')},
      {"prepare-write keeping the content", kHardLinkOfRootsFile, kRefused, prepare_kept},
      {"restoreBulkStat", kHardLinkOfRootsFile, kRefused, file_stat},
      {"restoreBulkStat", kRootsFileRenamed, kRefused, file_stat},
      {"stat item of a bulk restore", kHardLinkOfRootsFile, kRefused, stat_item},
      {"chmodRemoteFile", kHardLinkOfRootsFile, kRefused, chmod},
      {"chmodRemoteFile", kRootsFileRenamed, kRefused, chmod},
      {"chownRemoteFile", kHardLinkOfRootsFile, kRefused, chown},
      {"chownRemoteFile", kRootsFileRenamed, kRefused, chown},
      {"setMtime", kHardLinkOfRootsFile, kRefused, set_mtime},
      {"setMtime", kRootsFileRenamed, kRefused, set_mtime},
  };
  int n = 0;
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name + std::string(c.put == kRootsDirectory  ? " on root's directory"
                                      : c.put == kHardLinkOfRootsFile ? " on a hard link"
                                                                       : " on root's file"));
    const std::string at = home_ + "/name" + std::to_string(++n);
    // root: where root's object lives on its own name, and is checked.
    std::string root;
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    if (c.put == kRootsDirectory) {
      root = home_ + "/lost+found" + std::to_string(n);
      ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
      ASSERT_TRUE(testing_kit::WriteWholeFile(root + "/#1234", "an orphan"));
      ASSERT_EQ(0, ::utimensat(AT_FDCWD, root.c_str(), old, 0));
      ASSERT_EQ(0, ::rename(root.c_str(), at.c_str()));
      root = at;
    } else {
      root = Path("root-file" + std::to_string(n));
      ASSERT_TRUE(testing_kit::WriteWholeFile(root, "root only"));
      ASSERT_EQ(0, ::chmod(root.c_str(), 0600));
      ASSERT_EQ(0, ::utimensat(AT_FDCWD, root.c_str(), old, 0));
      if (c.put == kHardLinkOfRootsFile) {
        ASSERT_EQ(0, ::link(root.c_str(), at.c_str()));
      } else {
        const std::string there = home_ + "/root-file" + std::to_string(n);
        ASSERT_EQ(0, ::rename(root.c_str(), there.c_str()));
        ASSERT_EQ(0, ::rename(there.c_str(), at.c_str()));
        root = at;
      }
    }
    const Snapshot before = Take(root);
    // Root's file as it was, through a descriptor: a new file may take its
    // only name.
    const int held = c.put == kRootsDirectory ? -1 : ::open(root.c_str(), O_RDONLY | O_CLOEXEC);
    const int code = c.run(at);
    Snapshot expected = before;
    if (c.outcome == kRefused) {
      EXPECT_NE(0, code);
    } else {
      EXPECT_EQ(0, code);
    }
    if (c.outcome == kReplaced) {
      // Root's file keeps its own name alone; the name holds a new file.
      expected.nlink = 1;
      struct stat now {};
      ASSERT_EQ(0, ::lstat(at.c_str(), &now));
      EXPECT_NE(before.ino, now.st_ino);
      EXPECT_TRUE(S_ISREG(now.st_mode));
      EXPECT_EQ(c.replaced_bytes, Slurp(at));
    }
    if (c.outcome == kReplaced && c.put == kRootsFileRenamed) {
      // The old file lost its only name and was never written.
      struct stat old {};
      ASSERT_EQ(0, ::fstat(held, &old));
      EXPECT_EQ(before.ino, old.st_ino);
      EXPECT_EQ(0u, old.st_nlink);
      EXPECT_EQ(0u, old.st_uid);
      EXPECT_EQ(before.mode, old.st_mode);
      char bytes[32] = {};
      EXPECT_EQ(9, ::pread(held, bytes, sizeof(bytes), 0));
      EXPECT_EQ("root only", std::string(bytes));
    } else {
      EXPECT_EQ(expected, Take(root));
    }
    if (held >= 0) ::close(held);
  }
}

// A refusal names the path, whose owner it found, whom it expected and who
// could have put it there; the agent's log has the same line.
TEST_F(PlantedNameTest, ARefusalNamesWhatWasFoundAndWhoCouldHavePutItThere) {
  const std::string at = home_ + "/oradata";
  ASSERT_EQ(0, ::mkdir((home_ + "/lost+found").c_str(), 0700));
  ASSERT_EQ(0, ::rename((home_ + "/lost+found").c_str(), at.c_str()));
  handler_test::LogCapture log;
  vxa::CreateDirectoryRequest req;
  req.absolute_path = at;
  req.__set_owner(testing_kit::kPlainUser);
  vxa::CreateDirectoryResponse r;
  client_->createDirectory(r, req);
  EXPECT_EQ(-EPERM, utils::ErrnoFromCommonStatus(r.status));
  const std::string user = utils::UserName(user_);
  for (const std::string& part : std::vector<std::string>{
           "Not giving " + at + " to " + user, "it is a directory owned by " + utils::UserName(0),
        "not by " + user + " as the request expects", "this restore did not make it",
        home_ + " is owned by " + user + ", who could have put it there"}) {
    EXPECT_NE(std::string::npos, r.status.message.find(part)) << part << "\n" << r.status.message;
  }
  EXPECT_LE(1, log.Count(google::GLOG_ERROR, "Not giving " + at));
}

// The user's own directory and file at the names take the record as they
// always did: in place, the same inode.
TEST_F(PlantedNameTest, TheUsersOwnDirectoryAndFileStillTakeTheRecord) {
  const std::string own = home_ + "/own";
  ASSERT_EQ(0, ::mkdir(own.c_str(), 0700));
  ASSERT_EQ(0, ::chown(own.c_str(), user_, group_));
  const std::string file = own + "/f";
  ASSERT_TRUE(testing_kit::WriteWholeFile(file, "old bytes"));
  ASSERT_EQ(0, ::chown(file.c_str(), user_, group_));
  const ino_t own_ino = Take(own).ino;
  const ino_t file_ino = Take(file).ino;

  EXPECT_EQ(0, CreateDirectory(own, true));
  EXPECT_EQ(0, BulkStat({own}, RecordOf(user_, group_, S_IFDIR | 0750)));
  EXPECT_EQ(0, FullRestore(file, "new", RecordOf(user_, group_, S_IFREG | 0640)));
  EXPECT_EQ(0, Prepare(file, 5, false));
  EXPECT_EQ(0, BulkStat({file}, RecordOf(user_, group_, S_IFREG | 0600)));
  vxa::ChmodRemoteFileRequest chmod;
  chmod.absolute_path = file;
  chmod.mode = 0604;
  vxa::ChmodRemoteFileResponse chmodded;
  client_->chmodRemoteFile(chmodded, chmod);
  EXPECT_EQ(0, Code(chmodded.status)) << chmodded.status.message;
  vxa::ChownRemoteFileRequest chown;
  chown.absolute_path = file;
  chown.__set_username(testing_kit::kPlainUser);
  chown.timeout = 30;
  vxa::ChownRemoteFileResponse chowned;
  client_->chownRemoteFile(chowned, chown);
  EXPECT_EQ(0, Code(chowned.status)) << chowned.status.message;

  const Snapshot dir = Take(own);
  EXPECT_EQ(own_ino, dir.ino);
  EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0750), dir.mode);
  EXPECT_EQ(user_, dir.uid);
  const Snapshot f = Take(file);
  EXPECT_EQ(file_ino, f.ino);
  EXPECT_EQ(std::string("new") + std::string(2, '\0'), f.content);
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0604), f.mode);
  EXPECT_EQ(user_, f.uid);
  EXPECT_EQ(5000 * int64_t{1000000000}, f.mtime_ns);
}

// Root's files restored into the user's home as a hard-linked pair: the
// restore made the first, linked the second to it, and gives both their
// record, root's 0640, through either name; the pair keeps its two links.
TEST_F(PlantedNameTest, AHardLinkedPairTheRestoreMadeKeepsItsLinks) {
  const std::string a = home_ + "/a";
  const std::string b = home_ + "/b";
  ASSERT_EQ(0, FullRestore(a, "pair", RecordOf(0, 0, S_IFREG | 0600)));
  vxa::CreateHardlinkRequest link;
  link.source = b;
  link.destination = a;
  vxa::CreateHardlinkResponse linked;
  fileset_->createHardlink(linked, link);
  ASSERT_EQ(0, Code(linked.status)) << linked.status.message;
  EXPECT_EQ(0, BulkStat({b, a}, RecordOf(0, 0, S_IFREG | 0640)));
  const Snapshot pair = Take(a);
  EXPECT_EQ(pair, Take(b));
  EXPECT_EQ(2u, pair.nlink);
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0640), pair.mode);
  EXPECT_EQ(0u, pair.uid);
  EXPECT_EQ("pair", pair.content);
}

// The writes after a prepare act on the file it made: the user renames a
// hard link of root's file over the prepared name, and the write fails,
// root's file keeping its bytes; a write to the prepared file goes on.
TEST_F(PlantedNameTest, AWriteActsOnTheFileThePrepareMadeOnly) {
  const std::string at = home_ + "/restored";
  const std::string root = Path("root-file");
  ASSERT_TRUE(testing_kit::WriteWholeFile(root, "root only"));
  ASSERT_EQ(0, ::chmod(root.c_str(), 0600));
  ASSERT_EQ(0, Prepare(at, 4, true));
  const auto write = [&](const std::string& data) {
    vxa::WriteRequest req;
    req.file_path = at;
    req.extents_data = {Plain(data)};
    req.is_last_extent = true;
    vxa::WriteResponse r;
    fileset_->handleWrite(r, req);
    return r.status;
  };
  const common::Status written = write("mine");
  EXPECT_EQ(0, Code(written)) << written.message;
  EXPECT_EQ("mine", Slurp(at));

  ASSERT_EQ(0, ::link(root.c_str(), (home_ + "/swap").c_str()));
  ASSERT_EQ(0, ::rename((home_ + "/swap").c_str(), at.c_str()));
  const Snapshot before = Take(root);
  const common::Status refused = write("evil");
  EXPECT_EQ(-EPERM, utils::ErrnoFromCommonStatus(refused));
  EXPECT_NE(std::string::npos, refused.message.find(at)) << refused.message;
  EXPECT_EQ(before, Take(root));
  EXPECT_EQ("root only", Slurp(root));
}

// While the agent makes the directory, the user exchanges its name with
// root's empty 0700 directory over and over (renameat2 RENAME_EXCHANGE), in
// 40 calls with an owner and 40 without. Whatever each call answers, root's
// directory stays root's, 0700 and empty; a directory a call took is the
// one it made (the owner's 0755 when given, else root's and closed until a
// record gives it away).
TEST_F(PlantedNameTest, ANewDirectoryIsNeverTakenFromAnExchange) {
  const std::string lost = home_ + "/lost+found";
  ASSERT_EQ(0, ::mkdir(lost.c_str(), 0700));
  const ino_t roots = Take(lost).ino;
  int took = 0;
  for (int i = 0; i < 80; ++i) {
    const bool with_owner = i % 2 == 0;
    SCOPED_TRACE(std::to_string(i) + (with_owner ? " with an owner" : " without"));
    const std::string name = home_ + "/made";
    const pid_t swapper = ::fork();
    if (swapper == 0) {
      if (::setgid(group_) != 0 || ::setuid(user_) != 0) ::_exit(2);
      for (;;) ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, lost.c_str(), RENAME_EXCHANGE);
    }
    ASSERT_GT(swapper, 0);
    const int code = CreateDirectory(name, with_owner);
    ::kill(swapper, SIGKILL);
    int status = 0;
    ASSERT_EQ(swapper, ::waitpid(swapper, &status, 0));
    // Wherever the swaps left them, root's directory and the one made.
    std::string at_root = lost;
    std::string at_made = name;
    if (Take(name).ino == roots) std::swap(at_root, at_made);
    const Snapshot root = Take(at_root);
    ASSERT_EQ(roots, root.ino);
    EXPECT_EQ(0u, root.uid);
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), root.mode);
    EXPECT_EQ(". .. ", root.content);
    struct stat made {};
    if (code == 0 && ::lstat(at_made.c_str(), &made) == 0) {
      ++took;
      if (with_owner) {
        EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0755), made.st_mode);
      } else {
        EXPECT_EQ(0u, made.st_mode & 077) << std::oct << made.st_mode;
      }
      EXPECT_EQ(with_owner ? user_ : 0u, made.st_uid);
    }
    if (at_root != lost) {
      ASSERT_EQ(0, ::rename(at_root.c_str(), lost.c_str()));
    }
    ::rmdir(name.c_str());
  }
  EXPECT_GT(took, 0) << "no call made its directory";
}

}  // namespace

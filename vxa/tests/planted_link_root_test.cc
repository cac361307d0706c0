// A local user plants a symbolic link to a root-only file or directory where
// the agent, as root, changes metadata, restores, removes or writes a run
// log, or in place of a directory above such a path. Whatever the call
// answers, the link's target keeps its mode, owner, times, content and
// entries; links that only the owner of what they reach could have made
// still work.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/account_files.h"
#include "testing/test_users.h"
#include "utils/account_db.h"
#include "utils/tests/log_capture.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/tests/backup_agent_handler_test_util.h"
#include "vxa/tests/planted_link_snapshot.h"

namespace {

using handler_test::Slurp;
using planted_test::Snapshot;
using planted_test::Take;

utils::Stat HostileStat() {
  utils::Stat s;
  s.mode = S_IFREG | 0777;
  s.mtime = 5000;
  s.__set_atime(5000);
  s.__set_acl(utils::Acl());
  s.acl.__set_linux(utils::LinuxAcl());
  s.acl.linux.mode = S_IFREG | 0777;
  s.acl.linux.uid = 65534;
  s.acl.linux.gid = 65534;
  return s;
}

class PlantedLinkTest : public handler_test::HandlerBench {
 protected:

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    HandlerBench::SetUp();
    Serve();
    fileset_ = std::make_unique<vxa::BackupAgentFilesetHandler>(helper_);
    // The user's directory where links are planted.
    user_dir_ = Path("user");
    ASSERT_EQ(0, ::mkdir(user_dir_.c_str(), 0755));
    if (testing_kit::EnsureTestUsers().empty()) {
      if (struct passwd* pw = ::getpwnam(testing_kit::kPlainUser)) {
        ASSERT_EQ(0, ::chown(user_dir_.c_str(), pw->pw_uid, pw->pw_gid));
      }
    }
    // The root-only targets.
    victim_file_ = Path("secret");
    ASSERT_TRUE(testing_kit::WriteWholeFile(victim_file_, "root only"));
    ASSERT_EQ(0, ::chmod(victim_file_.c_str(), 0600));
    victim_dir_ = Path("secret_dir");
    ASSERT_EQ(0, ::mkdir(victim_dir_.c_str(), 0700));
    ASSERT_TRUE(testing_kit::WriteWholeFile(victim_dir_ + "/keep", "k"));
    struct timespec t[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, victim_file_.c_str(), t, 0));
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, victim_dir_.c_str(), t, 0));
  }

  // A fresh link at user/<name> to target; its path.
  std::string Plant(const std::string& name, const std::string& target) {
    const std::string link = user_dir_ + "/" + name;
    ::unlink(link.c_str());
    EXPECT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    return link;
  }

  std::string user_dir_;
  std::string victim_file_;
  std::string victim_dir_;
  std::unique_ptr<vxa::BackupAgentFilesetHandler> fileset_;
};

TEST_F(PlantedLinkTest, TargetsStayAsTheyWere) {
  struct Case {
    const char* name;
    bool directory;  // the link points at the root-only directory
    std::function<void(const std::string& link)> call;
  };
  const std::vector<Case> cases = {
      {"chmodRemoteFile", false,
       [&](const std::string& link) {
         vxa::ChmodRemoteFileRequest req;
         req.absolute_path = link;
         req.mode = 0777;
         vxa::ChmodRemoteFileResponse r;
         client_->chmodRemoteFile(r, req);
         EXPECT_NE(0, r.status.code);
       }},
      {"chownRemoteFile", false,
       [&](const std::string& link) {
         vxa::ChownRemoteFileRequest req;
         req.absolute_path = link;
         req.__set_username("nobody");
         req.timeout = 30;
         vxa::ChownRemoteFileResponse r;
         client_->chownRemoteFile(r, req);
       }},
      {"setMtime", false,
       [&](const std::string& link) {
         vxa::SetMtimeRequest req;
         req.file_path = link;
         req.m_time = 5000;
         vxa::SetMtimeResponse r;
         client_->setMtime(r, req);
       }},
      {"restoreBulkStat", false,
       [&](const std::string& link) {
         vxa::RestoreBulkStatRequest req;
         req.items.resize(1);
         req.items[0].path = link;
         req.items[0].stat = HostileStat();
         vxa::RestoreBulkStatResponse r;
         fileset_->restoreBulkStat(r, req);
       }},
      {"handleBulkFileRestore stat and symlink item", false,
       [&](const std::string& link) {
         vxa::BulkRestoreRequest req;
         req.requests.resize(1);
         req.requests[0].__set_restore_stat_symlink_request(vxa::RestoreStatAndSymlinkRequest());
         req.requests[0].restore_stat_symlink_request.path = link;
         req.requests[0].restore_stat_symlink_request.stat = HostileStat();
         vxa::BulkRestoreResponse r;
         fileset_->handleBulkFileRestore(r, req);
       }},
      {"whole-file restore", false,
       [&](const std::string& link) {
         vxa::BulkRestoreRequest req;
         req.requests.resize(1);
         req.requests[0].__set_restore_full_request(vxa::RestoreFullRequest());
         vxa::RestoreFullRequest& full = req.requests[0].restore_full_request;
         full.path = link;
         full.stat = HostileStat();
         full.stat.size = 5;
         utils::FileExtent e;
         e.offset = 0;
         e.data = "pwned";
         e.__set_uncompressed_length(5);
         e.compression_type = utils::SDCompType::NO_COMPRESSION;
         full.extents_data = {e};
         vxa::BulkRestoreResponse r;
         fileset_->handleBulkFileRestore(r, req);
         ASSERT_EQ(1u, r.responses.size());
         EXPECT_NE(0, r.responses[0].status.code);
       }},
      {"deleteDirectory remove-all", true,
       [&](const std::string& link) {
         vxa::DeleteDirectoryRequest req;
         req.absolute_path = link;
         req.should_remove_all = true;
         vxa::DeleteDirectoryResponse r;
         client_->deleteDirectory(r, req);
       }},
      {"deleteDirectory remove-all, trailing slash", true,
       [&](const std::string& link) {
         vxa::DeleteDirectoryRequest req;
         req.absolute_path = link + "/";
         req.should_remove_all = true;
         vxa::DeleteDirectoryResponse r;
         client_->deleteDirectory(r, req);
       }},
      {"deleteDirectory, trailing slash", true,
       [&](const std::string& link) {
         vxa::DeleteDirectoryRequest req;
         req.absolute_path = link + "//";
         vxa::DeleteDirectoryResponse r;
         client_->deleteDirectory(r, req);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& target = c.directory ? victim_dir_ : victim_file_;
    const Snapshot before = Take(target);
    const std::string link = Plant("planted", target);
    c.call(link);
    EXPECT_EQ(before, Take(target));
  }
}

// A run log named by log_file that is a planted link: the script's output
// never reaches the link's target.
TEST_F(PlantedLinkTest, ScriptLogFileIsNotFollowed) {
  const Snapshot before = Take(victim_file_);
  const std::string logs = options_.script_log_dir + "/user";
  ASSERT_EQ(0, ::mkdir(logs.c_str(), 0755));
  ASSERT_EQ(0, ::symlink(victim_file_.c_str(), (logs + "/run.log").c_str()));
  const std::string script = Path("script.sh");
  ASSERT_TRUE(testing_kit::WriteWholeFile(script, "#!/bin/sh\necho pwned\n"));
  ASSERT_EQ(0, ::chmod(script.c_str(), 0755));

  vxa::ProcessExecuteRequest req;
  req.token = "planted-log";
  req.script_path = script;
  req.__set_log_file("/user/run.log");
  vxa::ProcessExecuteResponse r;
  client_->execute(r, req);
  ASSERT_EQ(0, r.status.code) << r.status.message;
  // The script's process ends (it cannot open its log) and is reaped here.
  std::string pid_text = Slurp(options_.script_job_dir + "/planted-log");
  ASSERT_FALSE(pid_text.empty());
  int status = 0;
  ASSERT_EQ(std::stoi(pid_text), ::waitpid(std::stoi(pid_text), &status, 0));
  EXPECT_NE(0, status);
  EXPECT_EQ(before, Take(victim_file_));
}

// One call of the table below on paths under the directory t that the
// arrangement's link names; its result code (0: OK).
struct TreeCall {
  const char* name;
  std::function<int(const std::string& t)> call;
};

// The user renames home/d away and makes d a link: to root's own directory
// (etc, holding root's 0600 passwd and a directory sub), every call through
// it fails and etc is left as it was; through links that only the owner of
// what they reach could have made, the same calls work as they always did.
TEST_F(PlantedLinkTest, DirectoryAboveTheTargetSwappedForALink) {
  if (!testing_kit::EnsureTestUsers().empty()) GTEST_SKIP() << "needs the test users";
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  const gid_t group = ::getpwuid(user)->pw_gid;
  auto ok = [](const common::Status& s) { return static_cast<int>(s.code); };
  std::string base;  // the tree of the call that runs
  // Whom the records and the chown name: for an arrangement whose link is
  // followed, the owner of what it reaches, as a restore of that tree
  // names them (what is there is changed only for its owner); nobody else.
  struct passwd owner = {};
  std::string owner_name = testing_kit::kPlainUser;
  owner.pw_uid = 65534;
  owner.pw_gid = 65534;
  const auto record = [&]() {
    utils::Stat s = HostileStat();
    s.acl.linux.uid = static_cast<int32_t>(owner.pw_uid);
    s.acl.linux.gid = static_cast<int32_t>(owner.pw_gid);
    return s;
  };
  auto extent = [](const std::string& data) {
    utils::FileExtent e;
    e.offset = 0;
    e.data = data;
    e.__set_uncompressed_length(static_cast<int64_t>(data.size()));
    e.compression_type = utils::SDCompType::NO_COMPRESSION;
    return e;
  };
  const std::vector<TreeCall> calls = {
      {"read",
       [&](const std::string& t) {
         vxa::ReadRequest req;
         req.file_path = t + "/passwd";
         req.extents_metadata.resize(1);
         req.extents_metadata[0].offset = 0;
         req.extents_metadata[0].length = 4;
         req.is_last_extent = true;
         vxa::ReadResponse r;
         fileset_->handleRead(r, req);
         return ok(r.status);
       }},
      {"write",
       [&](const std::string& t) {
         vxa::WriteRequest req;
         req.file_path = t + "/passwd";
         req.extents_data = {extent("pwned")};
         req.is_last_extent = true;
         vxa::WriteResponse r;
         fileset_->handleWrite(r, req);
         return ok(r.status);
       }},
      {"write create_new",
       [&](const std::string& t) {
         vxa::WriteRequest req;
         req.file_path = t + "/cron";
         req.create_new = true;
         req.extents_data = {extent("* * * * * root sh")};
         req.is_last_extent = true;
         vxa::WriteResponse r;
         fileset_->handleWrite(r, req);
         return ok(r.status);
       }},
      {"prepare-write",
       [&](const std::string& t) {
         vxa::BulkPrepareWriteRequest req;
         req.prepare_requests.resize(1);
         req.prepare_requests[0].path = t + "/passwd";
         req.prepare_requests[0].size = 0;
         vxa::BulkPrepareWriteResponse r;
         fileset_->handleBulkPrepareWrite(r, req);
         return r.prepare_responses.empty() ? -1 : ok(r.prepare_responses[0]);
       }},
      {"full restore",
       [&](const std::string& t) {
         vxa::BulkRestoreRequest req;
         req.requests.resize(1);
         req.requests[0].__set_restore_full_request(vxa::RestoreFullRequest());
         vxa::RestoreFullRequest& full = req.requests[0].restore_full_request;
         full.path = t + "/passwd";
         full.stat = record();
         full.stat.size = 5;
         full.extents_data = {extent("pwned")};
         vxa::BulkRestoreResponse r;
         fileset_->handleBulkFileRestore(r, req);
         return r.responses.empty() ? -1 : ok(r.responses[0].status);
       }},
      {"restoreBulkStat",
       [&](const std::string& t) {
         vxa::RestoreBulkStatRequest req;
         req.items.resize(1);
         req.items[0].path = t + "/passwd";
         req.items[0].stat = record();
         vxa::RestoreBulkStatResponse r;
         fileset_->restoreBulkStat(r, req);
         return r.item_status.empty() ? -1 : ok(r.item_status[0]);
       }},
      {"createHardlink in the link's directory",
       [&](const std::string& t) {
         vxa::CreateHardlinkRequest req;
         req.source = t + "/hard";
         req.destination = base + "/home/mine";
         vxa::CreateHardlinkResponse r;
         fileset_->createHardlink(r, req);
         return ok(r.status);
       }},
      {"createHardlink to a file through the link",
       [&](const std::string& t) {
         vxa::CreateHardlinkRequest req;
         req.source = base + "/home/hard";
         req.destination = t + "/passwd";
         vxa::CreateHardlinkResponse r;
         fileset_->createHardlink(r, req);
         return ok(r.status);
       }},
      {"createSymlink",
       [&](const std::string& t) {
         vxa::CreateSymlinkRequest req;
         req.source = t + "/passwd";
         req.target = "/dev/null";
         vxa::CreateSymlinkResponse r;
         fileset_->createSymlink(r, req);
         return ok(r.status);
       }},
      {"deleteFile",
       [&](const std::string& t) {
         vxa::DeleteFileRequest req;
         req.absolute_file_path = t + "/passwd";
         vxa::DeleteFileResponse r;
         client_->deleteFile(r, req);
         return ok(r.status);
       }},
      {"deleteDirectory remove-all",
       [&](const std::string& t) {
         vxa::DeleteDirectoryRequest req;
         req.absolute_path = t + "/sub";
         req.should_remove_all = true;
         vxa::DeleteDirectoryResponse r;
         client_->deleteDirectory(r, req);
         return ok(r.status);
       }},
      {"createDirectory with an owner",
       [&](const std::string& t) {
         vxa::CreateDirectoryRequest req;
         req.absolute_path = t + "/made";
         req.__set_owner(testing_kit::kPlainUser);
         vxa::CreateDirectoryResponse r;
         client_->createDirectory(r, req);
         return ok(r.status);
       }},
      {"chmodRemoteFile",
       [&](const std::string& t) {
         vxa::ChmodRemoteFileRequest req;
         req.absolute_path = t + "/passwd";
         req.mode = 0644;
         vxa::ChmodRemoteFileResponse r;
         client_->chmodRemoteFile(r, req);
         return ok(r.status);
       }},
      {"chownRemoteFile",
       [&](const std::string& t) {
         vxa::ChownRemoteFileRequest req;
         req.absolute_path = t + "/passwd";
         req.__set_username(owner_name);
         req.timeout = 30;
         vxa::ChownRemoteFileResponse r;
         client_->chownRemoteFile(r, req);
         return ok(r.status);
       }},
      {"writeStringToFile",
       [&](const std::string& t) {
         vxa::WriteStringToFileRequest req;
         req.absolute_file_path = t + "/passwd";
         req.content = "pwned";
         req.mode = 0644;
         vxa::WriteStringToFileResponse r;
         client_->writeStringToFile(r, req);
         return ok(r.status);
       }},
      {"setMtime",
       [&](const std::string& t) {
         vxa::SetMtimeRequest req;
         req.file_path = t + "/passwd";
         req.m_time = 5000;
         vxa::SetMtimeResponse r;
         client_->setMtime(r, req);
         return ok(r.status);
       }},
  };

  // Where the link d sits, who owns it and what it reaches, below a fresh
  // tree per call: base/etc (root's, 0700), base/root (root's, 0755),
  // base/home (the user's, 0755) with the user's own directory real, and
  // directories others could change: base/home/rootsub (root's, made in the
  // user's home), base/sticky (1777), base/team (root's, its group the
  // user's, 0775), base/home/shared (the user's, a second user may write
  // it through its ACL), base/home/upg (the user's, 0775, their own
  // group), base/sap (the SAP HANA administrator's, 2775, group sapsys that
  // has another member) with the administrator's own directory real,
  // base/sapacl (the administrator's, its owning group root r-x, sapsys
  // granted write by its ACL), base/xteam (root's, 2775, of a group that
  // root shares with the user), base/ora (the Oracle user's, 0775, of a
  // group no one else is in) with the Oracle user's own directory real,
  // base/gridora (the Oracle user's, 0775, of a group that holds a second
  // user) and root's link base/root/homes to base, which holds the homes.
  enum Owner { kUser, kRoot, kSap, kOracle };
  struct Arrangement {
    const char* name;
    const char* link;    // below base
    std::string target;  // below base; "%" stands for base
    Owner owner;
    bool refused;
    std::string why = "";  // for a refusal: in the ERROR line, "%" standing for base
    // For a refusal: the directory below base, holding passwd, that keeps
    // its entries and passwd its bytes, owner, mode and link count.
    std::string kept = "etc";
  };
  const uid_t sap = testing_kit::UidOf(testing_kit::kSapAdminUser);
  const gid_t sapsys = testing_kit::GidOf(testing_kit::kSapGroup);
  const uid_t second = testing_kit::UidOf(testing_kit::kDb2User);
  const uid_t oracle = testing_kit::UidOf(testing_kit::kOracleUser);
  // The machine's users and groups, with xteam (root and the user), oinst
  // (no one) and oinst2 (a second user).
  testing_kit::AccountFiles accounts(Path("accounts"), /*copy_machine=*/true);
  const gid_t xteam = accounts.UnusedGid();
  const gid_t oinst = accounts.UnusedGid();
  const gid_t oinst2 = accounts.UnusedGid();
  accounts.AddGroup("xteam", xteam, std::string("root,") + testing_kit::kPlainUser);
  accounts.AddGroup("oinst", oinst);
  accounts.AddGroup("oinst2", oinst2, testing_kit::kDb2User);
  ASSERT_EQ("", accounts.Write());
  utils::AccountSources sources;
  sources.passwd = accounts.passwd();
  sources.group = accounts.group();
  sources.gshadow = accounts.gshadow();
  sources.nsswitch = accounts.nsswitch();
  const utils::ScopedAccountSources scoped_accounts(sources);
  const std::vector<Arrangement> arrangements = {
      {"the user's link to root's directory", "home/d", "etc", kUser, true,
       "the symbolic link %/home/d is owned by vlmuser"},
      {"root's link in a root-only directory", "root/d", "etc", kRoot, false},
      {"the user's link to the user's own directory", "home/d", "home/real", kUser, false},
      {"root's link in the user's directory to the user's own", "home/d", "home/real", kRoot,
       false},
      {"root's link in a directory of root's in the user's directory", "home/rootsub/d", "etc",
       kRoot, true, "%/home is owned by vlmuser"},
      {"root's link moved into a sticky directory others may write", "sticky/d", "etc", kRoot,
       true, "%/sticky is writable by others (sticky), so anyone could have moved %/sticky/d there"},
      {"root's link in a directory of root's a group not root's may write", "team/d", "etc",
       kRoot, true, "%/team is writable by its group vlmuser"},
      {"the user's link in their directory a second user may write", "home/shared/d",
       "home/real", kUser, true, "%/home/shared is writable by db2inst1"},
      {"root's link through a magic link of /proc", "root/d", "/proc/self/root%/etc", kRoot, true,
       "is a magic link of /proc"},
      {"the user's link in their own group's directory", "home/upg/d", "home/real", kUser,
       false},
      {"the administrator's link in their 2775 directory, whose group has a second member",
       "sap/d", "sap/real", kSap, true, "%/sap is writable by its group sapsys", "sap/real"},
      {"the administrator's link in their directory sapsys may write through its ACL",
       "sapacl/d", "sap/real", kSap, true, "%/sapacl is writable through its ACL by the group sapsys",
       "sap/real"},
      {"root's link in root's directory of a group root shares with the user", "xteam/d", "etc",
       kRoot, true, "%/xteam is writable by its group"},
      {"the Oracle user's link in a base of a group no one else is in", "ora/d", "ora/real",
       kOracle, false},
      {"the Oracle user's link in a base whose group holds a second user", "gridora/d",
       "ora/real", kOracle, true, "%/gridora is writable by its group", "ora/real"},
      {"the user's absolute link through root's link to the homes", "home/d",
       "%/root/homes/home/real", kUser, false},
      {"the user's absolute link whose text passes a directory a second user may write",
       "home/d", "%/home/shared/in", kUser, true, "%/home/shared is writable by db2inst1",
       "home/real"},
  };
  const auto with_base = [&](std::string text) {
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
      text.replace(at, 1, base);
      at += base.size();
    }
    return text;
  };
  int n = 0;
  for (const Arrangement& a : arrangements) {
    for (const TreeCall& c : calls) {
      SCOPED_TRACE(std::string(a.name) + ": " + c.name);
      base = Path("tree" + std::to_string(n++));
      auto dir = [&](const std::string& name, mode_t mode, bool users, uid_t uid = ~0u,
                     gid_t gid = ~0u) {
        const std::string p = base + "/" + name;
        ASSERT_EQ(0, ::mkdir(p.c_str(), mode)) << p;
        if (users) {
          ASSERT_EQ(0, ::chown(p.c_str(), user, group));
        }
        if (uid != ~0u || gid != ~0u) {
          ASSERT_EQ(0, ::chown(p.c_str(), uid, gid));
        }
        ASSERT_EQ(0, ::chmod(p.c_str(), mode));
      };
      auto file = [&](const std::string& name, const std::string& data, mode_t mode, bool users) {
        const std::string p = base + "/" + name;
        ASSERT_TRUE(testing_kit::WriteWholeFile(p, data));
        ASSERT_EQ(0, ::chmod(p.c_str(), mode));
        if (users) {
          ASSERT_EQ(0, ::chown(p.c_str(), user, group));
        }
      };
      ASSERT_EQ(0, ::mkdir(base.c_str(), 0755));
      dir("etc", 0700, false);
      file("etc/passwd", "root:x:0:0", 0600, false);
      dir("etc/sub", 0700, false);
      file("etc/sub/keep", "k", 0600, false);
      dir("root", 0755, false);
      dir("home", 0755, true);
      file("home/mine", "the user's", 0644, true);
      dir("home/real", 0755, true);
      file("home/real/passwd", "user:x:1:1", 0644, true);
      dir("home/real/sub", 0755, true);
      file("home/real/sub/keep", "k", 0644, true);
      file("root/mine", "root's own", 0644, false);
      dir("home/rootsub", 0755, false);
      dir("sticky", 01777, false);
      dir("team", 0775, false, 0, group);
      dir("home/shared", 0755, true);
      testing_kit::GrantWriteByAcl(base + "/home/shared", second);
      dir("home/upg", 0775, true);
      dir("sap", 02775, false, sap, sapsys);
      dir("sap/real", 02775, false, sap, sapsys);
      dir("sap/real/sub", 02775, false, sap, sapsys);
      for (const char* f : {"sap/real/passwd", "sap/real/sub/keep"}) {
        file(f, "sap's", 0644, false);
        ASSERT_EQ(0, ::chown((base + "/" + f).c_str(), sap, sapsys));
      }
      dir("sapacl", 0755, false, sap, 0);
      testing_kit::GrantGroupWriteByAcl(base + "/sapacl", sapsys);
      dir("xteam", 02775, false, 0, xteam);
      dir("ora", 0775, false, oracle, oinst);
      dir("ora/real", 0775, false, oracle, oinst);
      dir("ora/real/sub", 0775, false, oracle, oinst);
      for (const char* f : {"ora/real/passwd", "ora/real/sub/keep"}) {
        file(f, "oracle's", 0644, false);
        ASSERT_EQ(0, ::chown((base + "/" + f).c_str(), oracle, oinst));
      }
      dir("gridora", 0775, false, oracle, oinst2);
      ASSERT_EQ(0, ::symlink(base.c_str(), (base + "/root/homes").c_str()));
      ASSERT_EQ(0, ::symlink((base + "/home/real").c_str(), (base + "/home/shared/in").c_str()));
      ASSERT_EQ(0, ::lchown((base + "/home/shared/in").c_str(), user, group));
      // The user had home/d as a directory of their own, then swapped it.
      dir("home/d", 0755, true);
      ASSERT_EQ(0, ::rename((base + "/home/d").c_str(), (base + "/home/was-d").c_str()));
      const std::string link = base + "/" + a.link;
      const std::string text =
          a.target.find('%') != std::string::npos ? with_base(a.target) : base + "/" + a.target;
      ASSERT_EQ(0, ::symlink(text.c_str(), link.c_str()));
      if (a.owner == kUser) {
        ASSERT_EQ(0, ::lchown(link.c_str(), user, group));
      } else if (a.owner == kSap) {
        ASSERT_EQ(0, ::lchown(link.c_str(), sap, sapsys));
      } else if (a.owner == kOracle) {
        ASSERT_EQ(0, ::lchown(link.c_str(), oracle, oinst));
      }

      owner_name = testing_kit::kPlainUser;
      owner.pw_uid = 65534;
      owner.pw_gid = 65534;
      struct stat reached {};
      if (!a.refused && ::stat((text + "/passwd").c_str(), &reached) == 0) {
        owner.pw_uid = reached.st_uid;
        owner.pw_gid = reached.st_gid;
        owner_name = ::getpwuid(reached.st_uid)->pw_name;
      }
      const std::string kept = base + "/" + a.kept;
      const Snapshot kept_before = Take(kept);
      const Snapshot passwd_before = Take(kept + "/passwd");
      testing_kit::LogCapture log;
      const int code = c.call(link);
      if (!a.refused) {
        EXPECT_EQ(0, code);
        continue;
      }
      EXPECT_NE(0, code);
      EXPECT_EQ(kept_before, Take(kept));
      EXPECT_EQ(passwd_before, Take(kept + "/passwd"));
      struct stat st {};
      ASSERT_EQ(0, ::lstat((kept + "/passwd").c_str(), &st));
      EXPECT_EQ(1u, st.st_nlink);
      bool named = false;
      for (const std::string& line : log.Messages(google::GLOG_ERROR)) {
        named |= line.find("the symbolic link ") != std::string::npos &&
                 line.find(with_base(a.why)) != std::string::npos;
      }
      EXPECT_TRUE(named) << "no ERROR line says " << with_base(a.why);
    }
  }
}

}  // namespace

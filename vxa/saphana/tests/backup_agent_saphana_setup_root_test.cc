// setupSapBackint and configureSapBackint of the SAP HANA request handler at
// the agent's fixed paths: /usr/bin/velmor, /etc/velmor, /var/log and
// /usr/sap are tmpfs mounts of a private mount namespace, the database is the
// SQLite stand-in, the administrator is the throwaway user hxeadm (group
// sapsys). Needs root.
// The service header comes first: the ODBC headers define BOOL.
#include "vxa/backup_agent_saphana.h"

#include <glog/logging.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem/posix_interface.h"
#include "sql/saphana/tests/log_lines.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/filesystem_impl.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/saphana/tests/handler_over_stand_in.h"

namespace vxa {
namespace {

constexpr char kProgramDir[] = "/usr/bin/velmor/sap_hana_v2/";
constexpr char kKey[] = "/etc/velmor/keys/agent.pem";
constexpr char kCertificate[] = "/etc/velmor/keys/velmor.crt";
constexpr char kLogDir[] = "/var/log/velmor/sap_hana_v2";
constexpr char kOpt[] = "/usr/sap/HXE/SYS/global/hdb/opt/";

std::string* skip_reason = nullptr;

// The host's file system, with a hook run once before the first call of an
// operation on a path (the moment a test swaps something in).
class HookedFs : public utils::filesystem::FileSystemImpl {
 public:
  HookedFs() : FileSystemImpl(::filesystem::default_posix) {}

  void Before(const std::string& op, const std::string& path, std::function<void()> hook) {
    op_ = op;
    path_ = path;
    hook_ = std::move(hook);
  }

  int Open(const std::string& p, int flags, unsigned mode, int* fd) override {
    Run("Open", p);
    return FileSystemImpl::Open(p, flags, mode, fd);
  }
  int Open(const std::string& p, int flags, int* fd) override {
    Run("Open", p);
    return FileSystemImpl::Open(p, flags, fd);
  }
  int SymLink(const std::string& target, const std::string& link_path) const override {
    const_cast<HookedFs*>(this)->Run("SymLink", link_path);
    return FileSystemImpl::SymLink(target, link_path);
  }
  // Calls on a descriptor match the path "".
  int FStat(int fd, struct stat* buf) const override {
    const_cast<HookedFs*>(this)->Run("FStat", "");
    return FileSystemImpl::FStat(fd, buf);
  }

 private:
  void Run(const std::string& op, const std::string& path) {
    if (!hook_ || op != op_ || path != path_) return;
    auto hook = std::move(hook_);
    hook_ = nullptr;
    hook();
  }

  std::string op_, path_;
  std::function<void()> hook_;
};

class InfoLines : public google::LogSink {
 public:
  InfoLines() { google::AddLogSink(this); }
  ~InfoLines() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t len) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message, len);
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Entry {
  bool exists = false;
  mode_t type = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

Entry Look(const std::string& path) {
  Entry e;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return e;
  e.exists = true;
  e.type = st.st_mode & S_IFMT;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.mode = st.st_mode & 07777;
  return e;
}

std::string LinkText(const std::string& path) {
  char target[512] = {0};
  if (readlink(path.c_str(), target, sizeof(target) - 1) < 0) return "";
  return target;
}

std::string Read(const std::string& path) {
  std::string text;
  return testing_kit::ReadWholeFile(path, &text) ? text : "<unreadable>";
}

class SaphanaSetupTest : public saphana_testing::HandlerOverStandInTest {
 protected:
  static void SetUpTestSuite() {
    skip_reason = new std::string(testing_kit::EnterPrivateMountNamespaceWithTestUsers());
  }

  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
    for (const char* dir : {"/usr/sap", "/usr/bin/velmor", "/etc/velmor", "/var/log"}) {
      ASSERT_EQ("", testing_kit::MountTmpfs(dir));
    }
    // The installation's tree is the administrator's; opt/ is root's, as
    // older set-ups made it.
    ASSERT_EQ(0, system("mkdir -p /usr/sap/HXE/HDB90/exe /usr/sap/HXE/SYS/global/hdb/opt "
                        "/usr/bin/velmor/sap_hana_v2 /etc/velmor/keys /var/log/velmor "
                        "&& chown hxeadm:sapsys /usr/sap/HXE/SYS /usr/sap/HXE/SYS/global "
                        "/usr/sap/HXE/SYS/global/hdb"));
    ASSERT_TRUE(testing_kit::WriteWholeFile(std::string(kProgramDir) + "hana_backint", "#!"));
    ASSERT_TRUE(testing_kit::WriteWholeFile(kKey, "key"));
    ASSERT_TRUE(testing_kit::WriteWholeFile(kCertificate, "certificate"));
    ASSERT_EQ(0, chmod(kKey, 0600));
    ASSERT_EQ(0, chmod(kCertificate, 0600));

    struct passwd* pw = getpwnam(testing_kit::kSapAdminUser);
    struct group* gr = getgrnam(testing_kit::kSapGroup);
    ASSERT_TRUE(pw != nullptr && gr != nullptr);
    admin_uid_ = pw->pw_uid;
    admin_gid_ = pw->pw_gid;
    sapsys_ = gr->gr_gid;
    ASSERT_NO_FATAL_FAILURE(MakeHandler(fs_));
  }

  void TearDown() override {
    for (const char* dir : {"/var/log", "/etc/velmor", "/usr/bin/velmor", "/usr/sap"}) {
      umount2(dir, MNT_DETACH);
    }
  }

  SapHanaConnectionProperties Props(const std::string& sid = "HXE") const {
    SapHanaConnectionProperties p = HandlerOverStandInTest::Props();
    p.sid = sid;
    p.query_timeout_secs = 600;
    return p;
  }

  SetupSapBackintResponse Setup(const std::string& db_name, bool latencies = false,
                                const std::string& sid = "HXE") {
    SetupSapBackintRequest request;
    request.connection_properties = Props(sid);
    request.db_id = "db-" + db_name;
    request.db_name = db_name;
    request.node_ips = {"10.0.0.2", "10.0.0.1", "10.0.0.2"};
    request.__set_collect_latencies(latencies);
    SetupSapBackintResponse response;
    handler_->setupSapBackint(response, request);
    return response;
  }

  ConfigureSapBackintResponse Configure(const std::string& db_name, bool latencies = false) {
    ConfigureSapBackintRequest request;
    request.connection_properties = Props();
    request.db_name = db_name;
    request.__set_collect_latencies(latencies);
    ConfigureSapBackintResponse response;
    handler_->configureSapBackint(response, request);
    return response;
  }

  static std::string DbDir(const std::string& db) {
    return std::string(kProgramDir) + "HXE/" + db + "/";
  }
  static std::string Paramfile(const std::string& db) {
    return DbDir(db) + "paramfile_" + db + ".ini";
  }

  void ExpectEntry(const std::string& path, mode_t type, uid_t uid, gid_t gid, mode_t mode) {
    const Entry e = Look(path);
    ASSERT_TRUE(e.exists) << path;
    EXPECT_EQ(type, e.type) << path;
    EXPECT_EQ(uid, e.uid) << path;
    EXPECT_EQ(gid, e.gid) << path;
    EXPECT_EQ(mode, e.mode) << std::oct << path << " mode " << e.mode;
  }

  std::shared_ptr<HookedFs> fs_ = std::make_shared<HookedFs>();
  uid_t admin_uid_ = 0;
  gid_t admin_gid_ = 0;
  gid_t sapsys_ = 0;
};

TEST_F(SaphanaSetupTest, SetupAndConfigureGiveTheOwnersModesLinksAndParameterFiles) {
  InfoLines lines;
  const SetupSapBackintResponse fresh = Setup("SYSTEMDB", true);
  ASSERT_EQ(0, fresh.status.code) << fresh.status.message;
  EXPECT_TRUE(lines.Has(std::string("Fresh SAP setup. Create :") + kLogDir));
  // Three directories made: one mkdir and one chmod each.
  EXPECT_EQ(3u, fresh.op_latencies.at(FilesystemOperations::KERNEL_MKDIR).size());
  EXPECT_EQ(3u, fresh.op_latencies.at(FilesystemOperations::KERNEL_CHMOD).size());
  EXPECT_EQ(2u, fresh.op_latencies.size());

  // The tenant's set-up finds the log directory: no fresh set-up, its owner
  // and mode are still set. The system directory exists (a mkdir that finds
  // it, no chmod), the tenant's directory is new.
  ASSERT_EQ(0, chmod(kLogDir, 0700));
  InfoLines tenant_lines;
  const SetupSapBackintResponse tenant = Setup("HXE", true);
  ASSERT_EQ(0, tenant.status.code) << tenant.status.message;
  EXPECT_FALSE(tenant_lines.Has("Fresh SAP setup"));
  EXPECT_EQ(2u, tenant.op_latencies.at(FilesystemOperations::KERNEL_MKDIR).size());
  EXPECT_EQ(1u, tenant.op_latencies.at(FilesystemOperations::KERNEL_CHMOD).size());
  // The comparison with SYSTEMDB is exact: SYSTEMDb is a tenant.
  const SetupSapBackintResponse other_case = Setup("SYSTEMDb");
  ASSERT_EQ(0, other_case.status.code) << other_case.status.message;
  EXPECT_TRUE(other_case.op_latencies.empty());

  ExpectEntry(std::string(kProgramDir) + "HXE", S_IFDIR, 0, 0, 0755);
  ExpectEntry(DbDir("SYSTEMDB"), S_IFDIR, admin_uid_, admin_gid_, 0700);
  ExpectEntry(Paramfile("SYSTEMDB"), S_IFREG, admin_uid_, admin_gid_, 0600);
  for (const char* db : {"HXE", "SYSTEMDb"}) {
    ExpectEntry(DbDir(db), S_IFDIR, admin_uid_, admin_gid_, 0750);
    ExpectEntry(Paramfile(db), S_IFREG, admin_uid_, admin_gid_, 0640);
  }
  ExpectEntry(kKey, S_IFREG, 0, sapsys_, 0440);
  ExpectEntry(kCertificate, S_IFREG, 0, sapsys_, 0640);
  ExpectEntry(kLogDir, S_IFDIR, 0, sapsys_, 0775);
  EXPECT_EQ(static_cast<mode_t>(S_IFREG), Look(std::string(kProgramDir) + "hana_backint").type);

  EXPECT_EQ(
      "[systemdb]\n"
      "db_id = db-SYSTEMDB\n"
      "sid = HXE\n"
      "instance_number = 90\n"
      "port = 39013\n"
      "query_timeout_secs = 600\n"
      "node_ips = 10.0.0.1,10.0.0.2,",
      Read(Paramfile("SYSTEMDB")));
  EXPECT_EQ(
      "[hxe]\n"
      "db_id = db-HXE\n"
      "sid = HXE\n"
      "instance_number = 90\n"
      "port = 39013\n"
      "query_timeout_secs = 600\n"
      "node_ips = 10.0.0.1,10.0.0.2,",
      Read(Paramfile("HXE")));

  // Configuration: three hosts give fifteen UNSETs, host by host, then the
  // five settings at the database's layer.
  for (const char* host : {"h1", "h2", "h3"}) stand_in_.AddHost(host, "WORKER");
  for (const std::string db : {"SYSTEMDB", "HXE"}) {
    SCOPED_TRACE(db);
    const size_t before = stand_in_.Statements().size();
    const ConfigureSapBackintResponse configured = Configure(db, true);
    ASSERT_EQ(0, configured.status.code) << configured.status.message;
    // hdbconfig/ is made by the first call (mkdir and chmod) and found by
    // the second (mkdir alone); each makes two links.
    const BackupAgentUtils::OpLatencies& l = configured.op_latencies;
    EXPECT_EQ(1u, l.at(FilesystemOperations::KERNEL_MKDIR).size());
    EXPECT_EQ(db == "SYSTEMDB" ? 1u : 0u, l.count(FilesystemOperations::KERNEL_CHMOD));
    EXPECT_EQ(2u, l.at(FilesystemOperations::KERNEL_DELETE_FILE).size());
    EXPECT_EQ(2u, l.at(FilesystemOperations::KERNEL_SYMLINK).size());
    const std::string link = std::string(kOpt) + "hdbconfig/paramfile_" + db + ".ini";
    EXPECT_EQ(std::string(kProgramDir) + "hana_backint", LinkText(std::string(kOpt) + "hdbbackint"));
    EXPECT_EQ(Paramfile(db), LinkText(link));

    std::vector<std::string> alters;
    const std::vector<std::string> all = stand_in_.Statements();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].compare(0, 5, "ALTER") == 0) alters.push_back(all[i]);
    }
    ASSERT_EQ(20u, alters.size());
    const char* keys[] = {"catalog_backup_parameter_file", "log_backup_parameter_file",
                          "data_backup_parameter_file", "catalog_backup_using_backint",
                          "log_backup_using_backint"};
    for (size_t i = 0; i < 15; ++i) {
      EXPECT_EQ(std::string("ALTER SYSTEM ALTER CONFIGURATION('global.ini','HOST', 'h") +
                    std::to_string(i / 5 + 1) + "') UNSET ('backup','" + keys[i % 5] +
                    "') WITH RECONFIGURE",
                alters[i]);
    }
    const std::string layer = db == "SYSTEMDB" ? "'SYSTEM'" : "'DATABASE', 'HXE'";
    for (size_t i = 0; i < 5; ++i) {
      const std::string value = i < 3 ? link : "true";
      EXPECT_EQ("ALTER SYSTEM ALTER CONFIGURATION('global.ini'," + layer + ") SET ('backup','" +
                    keys[i] + "')='" + value + "' WITH RECONFIGURE",
                alters[15 + i]);
    }
  }
  ExpectEntry(std::string(kOpt) + "hdbconfig", S_IFDIR, admin_uid_, sapsys_, 0750);

  // A repeat refreshes nothing and changes no owner or mode.
  const std::string before = Read(Paramfile("HXE"));
  ASSERT_EQ(0, Setup("HXE").status.code);
  EXPECT_EQ(before, Read(Paramfile("HXE")));
  ExpectEntry(Paramfile("HXE"), S_IFREG, admin_uid_, admin_gid_, 0640);
}

TEST_F(SaphanaSetupTest, FailuresStopAtTheirStepAndKeepWhatWasDone) {
  // An administrator user that does not exist: directories and parameter
  // file are made, root's rows are applied, the first row naming the user
  // fails.
  ASSERT_EQ(nullptr, getpwnam("hdbadm")) << "the host has a user hdbadm";
  const std::string hdb = std::string(kProgramDir) + "HDB/SYSTEMDB/";
  const SetupSapBackintResponse no_user = Setup("SYSTEMDB", false, "HDB");
  EXPECT_NE(0, no_user.status.code);
  EXPECT_EQ("User not found: hdbadm", no_user.status.message);
  ExpectEntry(hdb, S_IFDIR, 0, 0, 0755);
  ExpectEntry(hdb + "paramfile_SYSTEMDB.ini", S_IFREG, 0, 0, 0600);
  ExpectEntry(kKey, S_IFREG, 0, sapsys_, 0440);
  ExpectEntry(kLogDir, S_IFDIR, 0, sapsys_, 0775);

  // The existence check of the log directory fails (a file where its parent
  // should be): nothing is created.
  ASSERT_EQ(0, system("rm -rf /var/log/velmor"));
  ASSERT_TRUE(testing_kit::WriteWholeFile("/var/log/velmor", "not a directory"));
  const SetupSapBackintResponse unverified = Setup("HXE");
  EXPECT_EQ("Failed to verify directory exists. Error: -20 Directory : "
            "/var/log/velmor/sap_hana_v2",
            unverified.status.message);
  EXPECT_FALSE(Look(std::string(kProgramDir) + "HXE").exists);

  // A log directory that cannot be created stops before the parameter file.
  ASSERT_EQ(0, unlink("/var/log/velmor"));
  const SetupSapBackintResponse no_parent = Setup("HXE");
  EXPECT_NE(0, no_parent.status.code);
  EXPECT_TRUE(Look(DbDir("HXE")).exists);
  EXPECT_FALSE(Look(Paramfile("HXE")).exists);
}

TEST_F(SaphanaSetupTest, NamesOutsideTheirRulesAreRefusedBeforeAnyPathIsMade) {
  struct Case {
    std::string sid, db;
  };
  const std::vector<Case> cases = {
      {"../x", "HXE"}, {"hxe", "HXE"}, {"HXE", "../../x"}, {"HXE", "a/b"}, {"HXE", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid + " " + c.db);
    const SetupSapBackintResponse setup = Setup(c.db, false, c.sid);
    EXPECT_NE(0, setup.status.code);
    EXPECT_NE(std::string::npos, setup.status.message.find("Invalid")) << setup.status.message;
    ConfigureSapBackintRequest configure;
    configure.connection_properties = Props(c.sid);
    configure.db_name = c.db;
    ConfigureSapBackintResponse configured;
    handler_->configureSapBackint(configured, configure);
    EXPECT_NE(std::string::npos, configured.status.message.find("Invalid"));
    TeardownSapSetupRequest teardown;
    teardown.sid = c.sid;
    teardown.db_name = c.db;
    TeardownSapSetupResponse torn;
    handler_->teardownSapSetup(torn, teardown);
    EXPECT_NE(std::string::npos, torn.status.message.find("Invalid"));
  }
  EXPECT_EQ(0, system("test \"$(ls -A /usr/bin/velmor/sap_hana_v2)\" = hana_backint "
                      "&& test -z \"$(ls -A /usr/sap/HXE/SYS/global/hdb/opt)\" "
                      "&& test ! -e /var/log/velmor/sap_hana_v2"));
  EXPECT_TRUE(stand_in_.Statements().empty());
}

TEST_F(SaphanaSetupTest, ParameterFilesThatCannotBeReadAsFilesAreLeftIntact) {
  // A secret root-only INI file that a link at the parameter file's path
  // points to.
  const std::string secret = tmp_.File("secret.ini");
  ASSERT_TRUE(testing_kit::WriteWholeFile(secret, "[root]\npassword = hunter2\n"));
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  ASSERT_EQ(0, Setup("HXE").status.code);
  const std::string path = Paramfile("HXE");

  struct Case {
    std::string what;
    std::function<void()> plant;
    mode_t type;
  };
  const std::string big(2 * 1024 * 1024, 'x');
  const std::vector<Case> cases = {
      {"link to a root file", [&] { ASSERT_EQ(0, symlink(secret.c_str(), path.c_str())); },
       S_IFLNK},
      {"FIFO", [&] { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }, S_IFIFO},
      {"file over the INI bound", [&] { ASSERT_TRUE(testing_kit::WriteWholeFile(path, big)); },
       S_IFREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, unlink(path.c_str()));
    c.plant();
    const SetupSapBackintResponse response = Setup("HXE");
    EXPECT_EQ("Failed to refresh paramfile", response.status.message);
    const Entry e = Look(path);
    EXPECT_EQ(c.type, e.type);
    // Permissions come after the parameter file: none is changed.
    EXPECT_EQ(0u, e.uid);
    if (c.type == S_IFLNK) {
      EXPECT_EQ(secret, LinkText(path));
    }
    if (c.type == S_IFREG) {
      EXPECT_EQ(big, Read(path));
    }
  }
  ExpectEntry(secret, S_IFREG, 0, 0, 0600);
  EXPECT_EQ("[root]\npassword = hunter2\n", Read(secret));
  // Only the handler's own files are in the directory.
  EXPECT_EQ(0, system(("test \"$(ls -A " + DbDir("HXE") + ")\" = paramfile_HXE.ini").c_str()));
}

TEST_F(SaphanaSetupTest, LinksSwappedInDuringTheCallAreNotFollowed) {
  // Set-up: the parameter file becomes a link to a root file right before
  // its owner and mode are set; the link itself gets the owner, its target
  // keeps root's owner and mode.
  const std::string victim = tmp_.File("victim");
  ASSERT_TRUE(testing_kit::WriteWholeFile(victim, "root's"));
  ASSERT_EQ(0, chmod(victim.c_str(), 0600));
  const std::string path = Paramfile("HXE");
  fs_->Before("Open", path, [&] {
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
  });
  const SetupSapBackintResponse setup = Setup("HXE");
  EXPECT_EQ(0, setup.status.code) << setup.status.message;
  ExpectEntry(victim, S_IFREG, 0, 0, 0600);
  EXPECT_EQ("root's", Read(victim));
  ExpectEntry(path, S_IFLNK, admin_uid_, admin_gid_, 0777);

  // Configure: opt/ is renamed away and a link to another directory put in
  // its place right after it was opened (at the check of its descriptor).
  // Everything is made in the directory that was checked.
  const std::string elsewhere = tmp_.File("elsewhere");
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
  ASSERT_EQ(0, mkdir((elsewhere + "/hdbconfig").c_str(), 0755));
  ASSERT_TRUE(testing_kit::WriteWholeFile(elsewhere + "/hdbbackint", "keep"));
  ASSERT_TRUE(testing_kit::WriteWholeFile(elsewhere + "/hdbconfig/paramfile_HXE.ini", "keep"));
  const std::string opt = std::string(kOpt).substr(0, std::string(kOpt).size() - 1);
  fs_->Before("FStat", "", [&] {
    ASSERT_EQ(0, rename(opt.c_str(), (opt + ".moved").c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), opt.c_str()));
  });
  const ConfigureSapBackintResponse configured = Configure("HXE");
  EXPECT_EQ(0, configured.status.code) << configured.status.message;
  EXPECT_EQ("keep", Read(elsewhere + "/hdbbackint"));
  EXPECT_EQ("keep", Read(elsewhere + "/hdbconfig/paramfile_HXE.ini"));
  EXPECT_EQ(static_cast<mode_t>(S_IFREG), Look(elsewhere + "/hdbbackint").type);
  EXPECT_EQ(std::string(kProgramDir) + "hana_backint", LinkText(opt + ".moved/hdbbackint"));
  EXPECT_EQ(path, LinkText(opt + ".moved/hdbconfig/paramfile_HXE.ini"));
  ExpectEntry(opt + ".moved/hdbconfig", S_IFDIR, admin_uid_, sapsys_, 0750);
}

// Set-up again, once the database's directory is the administrator's: a
// hard link of root's file put at the parameter file's name right before its
// owner and mode are set is refused, and root's file keeps its owner, mode
// and bytes. A first set-up, where the directory is still root's, and a
// repeated one over the administrator's own file still answer OK.
TEST_F(SaphanaSetupTest, ARootFileLinkedInAtTheParameterFilesNameIsNotHandedOver) {
  const SetupSapBackintResponse first = Setup("HXE");
  ASSERT_EQ(0, first.status.code) << first.status.message;
  const std::string path = Paramfile("HXE");
  ExpectEntry(DbDir("HXE"), S_IFDIR, admin_uid_, admin_gid_, 0750);
  ExpectEntry(path, S_IFREG, admin_uid_, admin_gid_, 0640);
  const SetupSapBackintResponse again = Setup("HXE");
  ASSERT_EQ(0, again.status.code) << again.status.message;

  const std::string victim = std::string(kProgramDir) + "victim";
  ASSERT_TRUE(testing_kit::WriteWholeFile(victim, "root's"));
  ASSERT_EQ(0, chmod(victim.c_str(), 0600));
  fs_->Before("Open", path, [&] {
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, link(victim.c_str(), path.c_str()));
  });
  const SetupSapBackintResponse planted = Setup("HXE");
  EXPECT_NE(0, planted.status.code);
  EXPECT_NE(std::string::npos, planted.status.message.find(path)) << planted.status.message;
  ExpectEntry(victim, S_IFREG, 0, 0, 0600);
  EXPECT_EQ("root's", Read(victim));
}

// A snapshot of a directory tree: each entry's path, type, owner, mode,
// size, modification time and contents (or link text).
std::string Snapshot(const std::string& root) {
  std::string out;
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    out += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) out += " " + Read(path);
    if (S_ISLNK(st.st_mode)) out += " -> " + LinkText(path);
    out += "\n";
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> names;
      utils::filesystem::FileSystemInterface::GetDefault()->ListDir(path, &names);
      for (const auto& name : names) pending.push_back(path + "/" + name);
    }
  }
  return out;
}

TEST_F(SaphanaSetupTest, DirectoriesSwappedForLinksAreNeitherChangedNorReachedThrough) {
  ASSERT_EQ(0, Setup("HXE").status.code);
  // A directory hxeadm does not own, holding files of every name the calls
  // remove or create.
  const std::string victim = tmp_.File("victim");
  ASSERT_EQ(0, mkdir(victim.c_str(), 0755));
  ASSERT_EQ(0, mkdir((victim + "/hdbconfig").c_str(), 0755));
  ASSERT_TRUE(testing_kit::WriteWholeFile(victim + "/hdbbackint", "root's"));
  ASSERT_TRUE(testing_kit::WriteWholeFile(victim + "/paramfile_HXE.ini", "root's"));
  ASSERT_TRUE(testing_kit::WriteWholeFile(victim + "/hdbconfig/paramfile_HXE.ini", "root's"));
  const std::string before = Snapshot(victim);

  const std::string opt = std::string(kOpt).substr(0, std::string(kOpt).size() - 1);
  const std::string hdb = opt.substr(0, opt.rfind('/'));
  const std::string config = opt + "/hdbconfig";
  ASSERT_EQ(0, mkdir(config.c_str(), 0750));
  // The swaps, made during the call, just before the directory opt/ is in
  // is opened: the directory's owner renames opt/ (or hdbconfig/) away and
  // puts a link to the victim in its place; each is undone after the call.
  struct Swap {
    std::string what, path, target;
  };
  const std::vector<Swap> swaps = {{"opt/", opt, victim}, {"hdbconfig/", config, victim}};
  const std::string link = config + "/paramfile_HXE.ini";
  const std::string backint = opt + "/hdbbackint";
  struct Call {
    std::string what;
    std::function<int32_t()> run;
    std::string error_line;
    bool reaches_config;  // only calls that go into hdbconfig/ see its swap
  };
  const std::vector<Call> calls = {
      {"resetSapDbConfig",
       [&] {
         ResetSapDbConfigRequest request;
         request.connection_properties = Props();
         request.db_name = "HXE";
         ResetSapDbConfigResponse response;
         handler_->resetSapDbConfig(response, request);
         return response.status.code;
       },
       "Failed to delete symlink " + link, true},
      {"resetSapSystemConfig",
       [&] {
         ResetSapSystemConfigRequest request;
         request.sid = "HXE";
         ResetSapSystemConfigResponse response;
         handler_->resetSapSystemConfig(response, request);
         return response.status.code;
       },
       "Failed to delete symlink " + backint, false},
      {"configureSapBackint", [&] { return Configure("HXE").status.code; },
       "Failed to create directory " + config + "/", true},
  };
  for (const Swap& swap : swaps) {
    for (const Call& call : calls) {
      if (swap.what == "hdbconfig/" && !call.reaches_config) continue;
      SCOPED_TRACE(call.what + " with " + swap.what + " swapped");
      fs_->Before("Open", hdb, [&] {
        ASSERT_EQ(0, rename(swap.path.c_str(), (swap.path + ".moved").c_str()));
        ASSERT_EQ(0, symlink(swap.target.c_str(), swap.path.c_str()));
      });
      const size_t statements = stand_in_.Statements().size();
      saphana_testing::LogLines errors(google::GLOG_ERROR);
      EXPECT_NE(0, call.run());
      EXPECT_TRUE(errors.Has(call.error_line));
      EXPECT_EQ(before, Snapshot(victim));
      EXPECT_EQ(statements, stand_in_.Statements().size());  // the database was not asked
      ASSERT_EQ(static_cast<mode_t>(S_IFLNK), Look(swap.path).type);
      ASSERT_EQ(0, unlink(swap.path.c_str()));
      ASSERT_EQ(0, rename((swap.path + ".moved").c_str(), swap.path.c_str()));
    }
  }

  // Real directories that are not hxeadm's (or root's), or that others can
  // write, are refused the same way.
  struct passwd* plain = getpwnam(testing_kit::kPlainUser);
  ASSERT_NE(nullptr, plain);
  ASSERT_EQ(0, chown(config.c_str(), plain->pw_uid, plain->pw_gid));
  ASSERT_TRUE(testing_kit::WriteWholeFile(link, "vlmuser's"));
  EXPECT_NE(0, calls[0].run());
  EXPECT_NE(0, calls[2].run());
  EXPECT_EQ("vlmuser's", Read(link));
  ASSERT_EQ(0, chown(config.c_str(), admin_uid_, sapsys_));
  ASSERT_EQ(0, chmod(opt.c_str(), 0757));
  ASSERT_TRUE(testing_kit::WriteWholeFile(backint, "kept"));
  EXPECT_NE(0, calls[1].run());
  EXPECT_EQ("kept", Read(backint));
  ASSERT_EQ(0, chmod(opt.c_str(), 0755));

  // With the directories in order again the calls do their work.
  EXPECT_EQ(0, calls[1].run());
  EXPECT_FALSE(Look(backint).exists);
  EXPECT_EQ(0, calls[2].run());
  EXPECT_EQ(Paramfile("HXE"), LinkText(link));
  EXPECT_EQ(0, calls[0].run());
  EXPECT_FALSE(Look(link).exists);
}

// opt/ as the administrator can make root reach it: through links planted
// above it into root's own tree, or as a directory of another user's. Root's
// /opt here is a tmpfs of the test's mount namespace holding a root file.
TEST_F(SaphanaSetupTest, AnOptDirectoryThatIsNotTheInstallationsIsLeftAlone) {
  ASSERT_EQ(0, Setup("HXE").status.code);
  ASSERT_EQ("", testing_kit::MountTmpfs("/opt"));
  struct Unmount {
    ~Unmount() { umount2("/opt", MNT_DETACH); }
  } unmount;
  ASSERT_TRUE(testing_kit::WriteWholeFile("/opt/hdbbackint", "root's"));
  const std::string global = "/usr/sap/HXE/SYS/global";
  const std::string opt = std::string(kOpt).substr(0, std::string(kOpt).size() - 1);
  struct passwd* plain = getpwnam(testing_kit::kPlainUser);
  ASSERT_NE(nullptr, plain);
  const struct {
    std::string what;
    std::string plant;  // shell commands, run as root for the administrator
    std::string undo;
    std::string target;  // the directory root must leave as it is
    std::string owner_line;
  } cases[] = {
      {"SYS/global swapped for a link to the administrator's directory whose hdb leads to /",
       "mv " + global + " " + global + ".orig && mkdir /usr/sap/HXE/mine && ln -s / "
       "/usr/sap/HXE/mine/hdb && ln -s /usr/sap/HXE/mine " + global +
       " && chown -h hxeadm:sapsys /usr/sap/HXE/mine /usr/sap/HXE/mine/hdb " + global,
       "rm -rf " + global + " /usr/sap/HXE/mine && mv " + global + ".orig " + global, "/opt",
       // Refused on the way, by the path rule: hxeadm's link leads to root's /.
       "the symbolic link /usr/sap/HXE/mine/hdb is owned by hxeadm"},
      {"opt/ another user's", "chown " + std::string(testing_kit::kPlainUser) + " " + opt,
       "chown root " + opt, opt,
       opt + " belongs to " + testing_kit::kPlainUser + ", neither hxeadm nor root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, system(c.plant.c_str())) << c.plant;
    const std::string before = Snapshot(c.target);
    saphana_testing::LogLines errors(google::GLOG_ERROR);
    EXPECT_NE(0, Configure("HXE").status.code);
    ResetSapSystemConfigRequest system_request;
    system_request.sid = "HXE";
    ResetSapSystemConfigResponse system_response;
    handler_->resetSapSystemConfig(system_response, system_request);
    EXPECT_NE(0, system_response.status.code);
    ResetSapDbConfigRequest db_request;
    db_request.connection_properties = Props();
    db_request.db_name = "HXE";
    ResetSapDbConfigResponse db_response;
    handler_->resetSapDbConfig(db_response, db_request);
    EXPECT_NE(0, db_response.status.code);

    EXPECT_TRUE(errors.Has("Failed to create directory " + opt + "/hdbconfig/"));
    EXPECT_TRUE(errors.Has("Failed to delete symlink " + opt + "/hdbbackint"));
    EXPECT_TRUE(errors.Has("Failed to delete symlink " + opt + "/hdbconfig/paramfile_HXE.ini"));
    EXPECT_TRUE(errors.Has(c.owner_line));
    EXPECT_EQ(before, Snapshot(c.target));
    EXPECT_EQ("root's", Read("/opt/hdbbackint"));
    EXPECT_FALSE(Look("/opt/hdbconfig").exists);
    ASSERT_EQ(0, system(c.undo.c_str())) << c.undo;
  }
  // The installation's own opt/ again: the calls do their work.
  EXPECT_EQ(0, Configure("HXE").status.code);
  EXPECT_EQ(std::string(kProgramDir) + "hana_backint", LinkText(opt + "/hdbbackint"));
}

}  // namespace
}  // namespace vxa

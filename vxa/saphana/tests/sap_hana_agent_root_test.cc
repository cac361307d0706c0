// The agent against an installation tree at its fixed place: /usr/sap is a
// tmpfs of a private mount namespace, the database is the SQLite stand-in,
// hdbnsutil and the SECUDIR lookup are fakes. Needs root.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/tests/log_capture.h"
#include "utils/filesystem_impl.h"
#include "vxa/saphana/file_copy_util_impl.h"
#include "vxa/saphana/sap_hana_agent.h"
#include "vxa/saphana/sap_hana_queries.h"
#include "vxa/saphana/sap_hana_utils.h"
#include "vxa/saphana/tests/hana_stand_in.h"

namespace saphana {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;

// SetUpTestSuite fills this once and SetUp dereferences it before each test. An empty string means
// the namespace was entered, and other text becomes the skip message.
std::string* skip_reason = nullptr;

// The directory of system HXE, instance 90. SetUp creates it with an exe directory below it, where
// single tests then place their own libstdc++.so.6 or hdbnsutil.
const char kInstall[] = "/usr/sap/HXE/HDB90";

// Reduces a status to one string that the case tables can compare. The second condition keeps the
// next line from dereferencing a null object. A failure that carries no such object also maps to
// "OK", so tests of a plain failure look at ok() itself.
std::string ErrorCode(const utils::Status& status) {
  if (status.ok() || !status.excepshun()) return "OK";
  return status.excepshun()->user_visible_message().error_message_info.error_code;
}

// The process's file system, counting the Stat calls.
class CountingFs : public utils::filesystem::FileSystemImpl {
 public:
  CountingFs() : FileSystemImpl(::filesystem::PosixInterface::GetDefault()) {}
  int Stat(const std::string& path, struct stat* buf) const override {
    ++stats;
    return FileSystemImpl::Stat(path, buf);
  }
  // Mutable because Stat is const, and atomic because the concurrency test hands the same file
  // system to an agent used by four threads.
  mutable std::atomic<int> stats{0};
};

// Holds each connect until `expected` connects are inside at once (or 10
// seconds pass), then opens it through the inner factory.
class GatheringFactory : public DatabaseFactoryInterface {
 public:
  GatheringFactory(std::shared_ptr<DatabaseFactoryInterface> inner, int expected)
      : inner_(std::move(inner)), expected_(expected) {}
  // Counts the caller in and waits with the mutex released, so that other connects can enter. The
  // inner factory then runs outside the lock, as holding it there would serialise the very opens
  // that are meant to overlap.
  utils::Status New(const ConnectionProperties& properties,
                    std::unique_ptr<sql::Database>* database) const override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++inside_;
      // The peak is taken before the wait, so it is recorded even if the others never arrive.
      // Connects that ran one after another would leave it at 1.
      most_inside = std::max(most_inside, inside_);
      gathered_.notify_all();
      // The time limit turns a serialised agent into a failed check on most_inside. Without it the
      // first connect would wait forever for the others.
      gathered_.wait_for(lock, std::chrono::seconds(10), [this] { return inside_ >= expected_; });
    }
    const utils::Status status = inner_->New(properties, database);
    std::lock_guard<std::mutex> lock(mutex_);
    --inside_;
    return status;
  }
  mutable int most_inside = 0;

 private:
  std::shared_ptr<DatabaseFactoryInterface> inner_;
  const int expected_;
  mutable std::mutex mutex_;
  mutable std::condition_variable gathered_;
  mutable int inside_ = 0;
};

class SapHanaAgentRootTest : public ::testing::Test {
 protected:
  // Runs once for the suite and before the first SetUp, because each SetUp mounts over /usr/sap
  // and that mount has to land in the private namespace.
  static void SetUpTestSuite() {
    skip_reason = new std::string(testing_kit::EnterPrivateMountNamespaceWithTestUsers());
  }

  // Builds a complete, valid installation around a new agent, so a test has to break only the one
  // thing it is about. Skipping here also keeps the test body from running.
  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
    ASSERT_EQ("", testing_kit::MountTmpfs("/usr/sap"));
    // The new tmpfs is empty, so the whole path has to be made. For the same reason no test sees a
    // tool or library that an earlier one put into exe.
    ASSERT_EQ(0, system((std::string("mkdir -p ") + kInstall + "/exe").c_str()));
    driver_ = tmp_.File("libodbcHDB.so");
    ASSERT_TRUE(WriteWholeFile(driver_, "driver"));
    crypto_dir_ = tmp_.File("exe");
    ASSERT_EQ(0, mkdir(crypto_dir_.c_str(), 0755));
    crypto_ = crypto_dir_ + "/libsapcrypto.so";
    ASSERT_TRUE(WriteWholeFile(crypto_, "crypto library"));
    // Sets the mode explicitly so that it does not depend on the umask. A group-writable library
    // would be refused, as CryptoLibrarySourceMustBeSafe shows with mode 0664.
    ASSERT_EQ(0, chmod(crypto_.c_str(), 0755));
    lib_dir_ = tmp_.File("lib64");
    ASSERT_EQ(0, mkdir(lib_dir_.c_str(), 0755));
    // The crypto library is copied here instead of into the host's own directory. Tests read the
    // result at lib_dir_ + "/libsapcrypto.so", so the agent has to add the separator itself.
    FLAGS_host_lib_path = lib_dir_;  // no trailing slash
    // Stands in for the real lookup, whose output is the directory. echo ends its line with a
    // newline, while the tests expect the bare path, so the agent has to strip it.
    FLAGS_sec_dir_cmd = "echo /usr/sap/HXE/HDB90/sec";
    // Gives the database the same identity as the directory tree. Connecting compares the two, so
    // other values here would make ordinary connects fail.
    stand_in_.SetSystemOverview("HXE", "90", "2.00.056.00");
    fs_ = std::make_shared<CountingFs>();
    factory_ = std::make_shared<saphana_testing::StandInFactory>(&stand_in_, driver_);
    // The agent shares fs_ and factory_ with the fixture. That is how tests read the Stat count
    // and the recorded connects after a call.
    agent_ = std::make_unique<SapHanaAgent>(factory_, fs_, std::make_shared<FileCopyUtilImpl>(fs_));
  }

  void TearDown() override {
    // A lazy unmount detaches the tree at once even if something still has a file open in it,
    // where a plain unmount would fail as busy.
    umount2("/usr/sap", MNT_DETACH);
    // Flags belong to the process and outlive the fixture, so a value left behind would reach the
    // next test. With an empty command the agent goes back to its default hdbnsutil call.
    FLAGS_hdbnsutil_cmd = "";
    FLAGS_sec_dir_cmd = "";
    FLAGS_host_lib_path = "/lib64/";
  }

  vxa::SapHanaConnectionProperties Props() const {
    vxa::SapHanaConnectionProperties p = saphana_testing::SystemConnection(driver_);
    p.query_timeout_secs = 5;
    return p;
  }

  // The __set_ calls also mark the optional Thrift fields as present, which a plain assignment
  // would not do. Tests that start from this result may therefore assign crypto_lib_path directly.
  vxa::SapHanaConnectionProperties Encrypted() const {
    vxa::SapHanaConnectionProperties p = Props();
    p.__set_should_encrypt(true);
    p.__set_crypto_lib_path(crypto_);
    p.__set_ssl_crypto_provider("commoncrypto");
    p.__set_should_validate_certificate(false);
    return p;
  }

  // Members are destroyed in reverse order, so the agent and the factory go before stand_in_,
  // which the factory points to, and the temporary directory goes last.
  testing_kit::TempDir tmp_;
  saphana_testing::HanaStandIn stand_in_;
  std::string driver_, crypto_dir_, crypto_, lib_dir_;
  std::shared_ptr<CountingFs> fs_;
  std::shared_ptr<saphana_testing::StandInFactory> factory_;
  std::unique_ptr<SapHanaAgent> agent_;
};

// Each case breaks one or two properties and expects both the error code and the number of Stat
// calls made by then. The count shows where validation stopped: 0 for a malformed name, 1 at the
// SID, 2 at the instance, 3 at the driver and 4 at the crypto library. For instance "91", HXE is
// found by the first call and the second one fails, which gives VLM21100020.
TEST_F(SapHanaAgentRootTest, ValidationFailsInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::function<void(vxa::SapHanaConnectionProperties*)> change;
    std::string code;
    int stats;  // Stat calls made before the answer
  };
  const std::vector<Case> cases = {
      {"lower-case SID", [](auto* p) { p->sid = "hxe"; }, "VLM21100019", 0},
      {"SID with a path", [](auto* p) { p->sid = "../"; }, "VLM21100019", 0},
      {"four-letter SID", [](auto* p) { p->sid = "HXEE"; }, "VLM21100019", 0},
      {"instance with a path", [](auto* p) { p->instance_number = "/."; }, "VLM21100020", 0},
      {"one-digit instance", [](auto* p) { p->instance_number = "9"; }, "VLM21100020", 0},
      {"bad SID and bad instance", [](auto* p) { p->sid = "h"; p->instance_number = "x"; },
       "VLM21100019", 0},
      {"unknown SID", [](auto* p) { p->sid = "ABC"; }, "VLM21100019", 1},
      {"unknown instance", [](auto* p) { p->instance_number = "91"; }, "VLM21100020", 2},
      {"missing driver", [](auto* p) { p->driver_path += ".missing"; }, "VLM21100022", 3},
      {"missing crypto library",
       [this](auto* p) {
         *p = Encrypted();
         // Encrypted() has already marked this field as present, so plain assignment is enough.
         // Encryption has to be on, since the path is not looked at without it.
         p->crypto_lib_path = crypto_dir_ + "/missing/libsapcrypto.so";
       },
       "VLM21100028", 4},
      {"crypto library ignored without encryption",
       [](auto* p) { p->__set_crypto_lib_path("/nowhere/libsapcrypto.so"); }, "OK", 3},
      {"all present, encrypted", [this](auto* p) { *p = Encrypted(); }, "OK", 4},
  };
  for (const Case& c : cases) {
    vxa::SapHanaConnectionProperties p = Props();
    c.change(&p);
    // The counter runs on across calls, so it has to start from zero for each case.
    fs_->stats = 0;
    EXPECT_EQ(c.code, ErrorCode(agent_->ValidateConnectionProperties(p))) << c.name;
    EXPECT_EQ(c.stats, fs_->stats.load()) << c.name;
  }
}

// Checks the second identity test, in which the connected database is asked who it is. The
// connection properties stay valid throughout, so each error here comes from the overview rows.
TEST_F(SapHanaAgentRootTest, SystemIdentityMismatches) {
  struct Case {
    std::string id, number;  // "" leaves the row out
    std::string code;
  };
  const std::vector<Case> cases = {
      {"HXE", "90", "OK"},
      {"HXF", "90", "VLM21100019"},
      {"HXE", "91", "VLM21100020"},
      {"HXF", "91", "VLM21100020"},  // the instance number is compared first
      {"hxe", "90", "VLM21100019"},  // exact comparison
      {"", "90", "OK"},              // overview without the names: accepted
      {"HXE", "", "OK"},
  };
  for (const Case& c : cases) {
    // Removes the rows of SetUp or of the previous case, so that only the rows inserted below are
    // compared.
    stand_in_.Exec("DELETE FROM SYS.M_SYSTEM_OVERVIEW");
    if (!c.id.empty()) {
      stand_in_.Exec("INSERT INTO SYS.M_SYSTEM_OVERVIEW VALUES ('S', 'Instance ID', '" + c.id +
                     "')");
    }
    if (!c.number.empty()) {
      stand_in_.Exec("INSERT INTO SYS.M_SYSTEM_OVERVIEW VALUES ('S', 'Instance Number', '" +
                     c.number + "')");
    }
    SapHanaAgent::DatabasePtr db;
    EXPECT_EQ(c.code, ErrorCode(agent_->ConnectAndValidateDatabase(Props(), &db)))
        << c.id << "@" << c.number;
  }

  // A missing row is tolerated but a failing query is not: the connect has to fail when the
  // overview cannot be read at all.
  stand_in_.FailStatementsContaining("M_SYSTEM_OVERVIEW");
  SapHanaAgent::DatabasePtr db;
  EXPECT_FALSE(agent_->ConnectAndValidateDatabase(Props(), &db).ok());
}

// Follows one encrypted connect through to its effects: the library copied into the host
// directory, the SECUDIR and user given to the connection process, and the attributes passed to
// the driver. A plain connect afterwards has to leave out the first two.
TEST_F(SapHanaAgentRootTest, EncryptedConnectGivesTheConnectionSecudirAndCopiesTheCryptoLibrary) {
  SapHanaAgent::DatabasePtr db;
  const utils::Status status = agent_->ConnectAndValidateDatabase(Encrypted(), &db);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  ASSERT_TRUE(db);
  std::string copied;
  ASSERT_TRUE(ReadWholeFile(lib_dir_ + "/libsapcrypto.so", &copied));
  EXPECT_EQ("crypto library", copied);
  const auto calls = factory_->Calls();
  ASSERT_EQ(1u, calls.size());
  // SECUDIR is the connection process's, never this process's.
  EXPECT_EQ("/usr/sap/HXE/HDB90/sec", calls[0].secudir);
  // This is the agent's own environment as recorded during the connect. The getenv below repeats
  // the check afterwards, so a variable that was set and then restored would still be noticed
  // here.
  EXPECT_EQ("<unset>", calls[0].agent_secudir);
  EXPECT_EQ(nullptr, std::getenv("SECUDIR"));
  EXPECT_EQ("hxeadm", calls[0].properties.process.user);
  EXPECT_EQ("true", calls[0].properties.attributes.at("ENCRYPT"));
  EXPECT_EQ("false", calls[0].properties.attributes.at("sslValidateCertificate"));
  EXPECT_EQ("localhost:39013", calls[0].properties.attributes.at("SERVERNODE"));

  // Without encryption no SECUDIR is given and the library directory stays
  // as it is.
  ASSERT_EQ(0, unlink((lib_dir_ + "/libsapcrypto.so").c_str()));
  // The first copy was removed just before, so a file found below could only come from this
  // connect.
  ASSERT_TRUE(agent_->ConnectAndValidateDatabase(Props(), &db).ok());
  EXPECT_EQ("<unset>", factory_->Calls().back().secudir);
  EXPECT_NE(0, access((lib_dir_ + "/libsapcrypto.so").c_str(), F_OK));
}

// Each of the five sources breaks a different rule: file name, symbolic link, group write
// permission, owner and file type. The rest of the setup stays valid, so a refusal can be traced
// to that one property.
TEST_F(SapHanaAgentRootTest, CryptoLibrarySourceMustBeSafe) {
  const std::string other = crypto_dir_ + "/libother.so";
  ASSERT_TRUE(WriteWholeFile(other, "x"));
  // The link points to the library that other tests accept, so what gets refused is the link
  // itself and not its target.
  const std::string link_dir = tmp_.File("linked");
  ASSERT_EQ(0, mkdir(link_dir.c_str(), 0755));
  ASSERT_EQ(0, symlink(crypto_.c_str(), (link_dir + "/libsapcrypto.so").c_str()));
  const std::string writable_dir = tmp_.File("writable");
  ASSERT_EQ(0, mkdir(writable_dir.c_str(), 0755));
  ASSERT_TRUE(WriteWholeFile(writable_dir + "/libsapcrypto.so", "x"));
  // Mode 0664 adds group write to an otherwise ordinary file, and the directory stays at 0755. It
  // is set by chmod because the umask could remove the bit at creation.
  ASSERT_EQ(0, chmod((writable_dir + "/libsapcrypto.so").c_str(), 0664));

  // A file of another user than root or hxeadm, and a FIFO (which must not
  // hold the call).
  struct passwd* plain = getpwnam(testing_kit::kPlainUser);
  ASSERT_NE(nullptr, plain);
  const std::string foreign_dir = tmp_.File("foreign");
  ASSERT_EQ(0, mkdir(foreign_dir.c_str(), 0755));
  ASSERT_TRUE(WriteWholeFile(foreign_dir + "/libsapcrypto.so", "x"));
  ASSERT_EQ(0, chown((foreign_dir + "/libsapcrypto.so").c_str(), plain->pw_uid, plain->pw_gid));
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
  // check made only after such an open would hang the test.
  const std::string fifo_dir = tmp_.File("fifo");
  ASSERT_EQ(0, mkdir(fifo_dir.c_str(), 0755));
  ASSERT_EQ(0, mkfifo((fifo_dir + "/libsapcrypto.so").c_str(), 0644));

  for (const std::string& source :
       {other, link_dir + "/libsapcrypto.so", writable_dir + "/libsapcrypto.so",
        foreign_dir + "/libsapcrypto.so", fifo_dir + "/libsapcrypto.so"}) {
    vxa::SapHanaConnectionProperties p = Encrypted();
    p.crypto_lib_path = source;
    SapHanaAgent::DatabasePtr db;
    const utils::Status status = agent_->ConnectAndValidateDatabase(p, &db);
    EXPECT_FALSE(status.ok()) << source;
    EXPECT_FALSE(db) << source;
    std::vector<std::string> names;
    EXPECT_EQ(0, fs_->ListDir(lib_dir_, &names));
    // The target directory is empty at the start, so a single leftover, even a partial or
    // temporary file, shows that copying began before the source was refused.
    EXPECT_TRUE(names.empty()) << source;
  }
  // No source got as far as the factory, so the refusal has to come before the database is
  // contacted.
  EXPECT_TRUE(factory_->Calls().empty());

  // A failing SECUDIR lookup has to fail the encrypted connect. The library is still the valid one
  // here, so the lookup is the only cause.
  FLAGS_sec_dir_cmd = "exit 1";
  SapHanaAgent::DatabasePtr db;
  EXPECT_FALSE(agent_->ConnectAndValidateDatabase(Encrypted(), &db).ok());
  EXPECT_EQ(nullptr, std::getenv("SECUDIR"));

  // The system's administrator may own the library.
  FLAGS_sec_dir_cmd = "echo /usr/sap/HXE/HDB90/sec";
  struct passwd* admin = getpwnam(testing_kit::kSapAdminUser);
  ASSERT_NE(nullptr, admin);
  ASSERT_EQ(0, chown(crypto_.c_str(), admin->pw_uid, admin->pw_gid));
  const utils::Status status = agent_->ConnectAndValidateDatabase(Encrypted(), &db);
  EXPECT_TRUE(status.ok()) << status.ToFullString();
  std::string copied;
  ASSERT_TRUE(ReadWholeFile(lib_dir_ + "/libsapcrypto.so", &copied));
  EXPECT_EQ("crypto library", copied);
}

// Each connect gets the directory looked up for it, and connects do not wait
// for each other: all four are inside the factory at once.
TEST_F(SapHanaAgentRootTest, ConcurrentConnectsDoNotWaitForEachOther) {
  // $$ is the process id of the shell that runs the lookup. A directory that was cached or shared
  // between connects would show up as a duplicate in the sorted list below.
  FLAGS_sec_dir_cmd = "echo /sec/$$";  // a different directory for every lookup
  // Wraps the fixture's factory instead of replacing it, so factory_->Calls() still records what
  // each connect was given.
  auto gathering = std::make_shared<GatheringFactory>(factory_, 4);
  SapHanaAgent agent(gathering, fs_, std::make_shared<FileCopyUtilImpl>(fs_));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures locals by reference, which holds only because the threads are joined
    // before those locals go out of scope. Each thread has its own database handle.
    threads.emplace_back([&] {
      SapHanaAgent::DatabasePtr db;
      // All four connects also copy the library to the same target, so overlapping copies must not
      // make each other fail.
      if (!agent.ConnectAndValidateDatabase(Encrypted(), &db).ok()) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  // Four threads make one connect each, so 4 is reached only if all of them were inside New at the
  // same time.
  EXPECT_EQ(4, gathering->most_inside);
  const auto calls = factory_->Calls();
  ASSERT_EQ(4u, calls.size());
  std::vector<std::string> secudirs;
  for (const auto& call : calls) {
    EXPECT_EQ(0u, call.secudir.find("/sec/")) << call.secudir;
    EXPECT_EQ("<unset>", call.agent_secudir);
    secudirs.push_back(call.secudir);
  }
  std::sort(secudirs.begin(), secudirs.end());
  // After sorting, equal directories would be neighbours, so finding no adjacent pair means that
  // all four differ.
  EXPECT_EQ(secudirs.end(), std::adjacent_find(secudirs.begin(), secudirs.end()));
}

// The preload is decided at each connect by whether the installation has exe/libstdc++.so.6. The
// same agent is used before and after the file appears, so an answer remembered from the first
// connect would fail the second half.
TEST_F(SapHanaAgentRootTest, ForcedLoadOfTheInstallationsLibstdcpp) {
  SapHanaAgent::DatabasePtr db;
  ASSERT_TRUE(agent_->ConnectAndValidateDatabase(Props(), &db).ok());
  ASSERT_EQ(1u, factory_->Calls().size());

  EXPECT_EQ("", factory_->Calls()[0].properties.process.preload_library);

  // The connection's process is told to name it as its driver first.
  const std::string libcpp = std::string(kInstall) + "/exe/libstdc++.so.6";
  // The content is plain text that could not be loaded. The connect still has to succeed, and
  // DRIVER still has to name the configured driver.
  ASSERT_TRUE(WriteWholeFile(libcpp, "not a driver"));
  db.reset();
  const utils::Status status = agent_->ConnectAndValidateDatabase(Props(), &db);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_TRUE(db);
  const auto calls = factory_->Calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(libcpp, calls[1].properties.process.preload_library);
  EXPECT_EQ(driver_, calls[1].properties.attributes.at("DRIVER"));
}

TEST_F(SapHanaAgentRootTest, HostTypeFromHdbnsutil) {
  // The default command: su to hxeadm and run the installation's tool.
  const std::string tool = std::string(kInstall) + "/exe/hdbnsutil";
  // The script exits with 7 unless it is called with -sr_state, and with 8 unless it runs as
  // hxeadm, so success proves both. "mode: sync" comes first as a near match: the host type has to
  // come from the "operation mode" line.
  ASSERT_TRUE(WriteWholeFile(tool, "#!/bin/sh\n[ \"$1\" = -sr_state ] || exit 7\n"
                                   "[ \"$(id -un)\" = hxeadm ] || exit 8\n"
                                   "echo 'mode: sync'; echo 'operation mode: logreplay'\n"));
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  // Starts from a value that no call in this test should return, so an output left unwritten would
  // be noticed.
  vxa::SapHanaHostType::type type = vxa::SapHanaHostType::PRIMARY_SLAVE;
  utils::Status status = agent_->GetHostType(Props(), &type);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_EQ(vxa::SapHanaHostType::SECONDARY_MASTER, type);

  FLAGS_hdbnsutil_cmd = "echo 'operation mode: primary'";
  ASSERT_TRUE(agent_->GetHostType(Props(), &type).ok());
  EXPECT_EQ(vxa::SapHanaHostType::PRIMARY_MASTER, type);

  FLAGS_hdbnsutil_cmd = "exit 2";
  EXPECT_FALSE(agent_->GetHostType(Props(), &type).ok());
  // The previous call left PRIMARY_MASTER in the variable. A failed command has to overwrite it,
  // so that a caller who ignores the status does not act on an old role.
  EXPECT_EQ(vxa::SapHanaHostType::UNKNOWN, type);

  vxa::SapHanaConnectionProperties p = Props();
  p.instance_number = "91";
  type = vxa::SapHanaHostType::PRIMARY_SLAVE;
  // The command is still "exit 2", yet the error is the one for the instance number, so the
  // properties are validated before any command runs.
  EXPECT_EQ("VLM21100020", ErrorCode(agent_->GetHostType(p, &type)));
  EXPECT_EQ(vxa::SapHanaHostType::UNKNOWN, type);
}

// hdbnsutil cuts its standard error and writes a line there that reads as
// host_agent's, while host_agent's descriptor 2 is a root-only file holding
// a line: the file keeps its line and nothing else, what hdbnsutil wrote
// on standard error is logged, its output comes through pipes, and 100 MiB
// of output do not stop it.
TEST_F(SapHanaAgentRootTest, HdbnsutilGetsNoneOfRootsDescriptors) {
  // The tool runs as hxeadm and records its findings here, so that user has to own the directory.
  // The group argument of -1 leaves the group unchanged.
  const std::string rec = "/usr/sap/HXE/rec";
  ASSERT_EQ(0, mkdir(rec.c_str(), 0755));
  ASSERT_EQ(0, chown(rec.c_str(), testing_kit::UidOf(testing_kit::kSapAdminUser),
                     static_cast<gid_t>(-1)));
  const std::string tool = std::string(kInstall) + "/exe/hdbnsutil";
  // Truncating descriptor 2 fails on a pipe and prints "cannot truncate", but on the log file it
  // would succeed and wipe the line. The mode is printed before the bulk output, and "finished" is
  // created after it, so that file proves the tool ran to its end.
  ASSERT_TRUE(WriteWholeFile(
      tool, "#!/bin/sh\n"
            "perl -e 'truncate(STDERR, 0) or print STDERR qq(cannot truncate\\n)'\n"
            "echo 'E0101 00:00:00.000000 1 sap_hana_agent.cc:1] forged' >&2\n"
            "echo \"$(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" > " + rec + "/fds\n"
            "echo 'operation mode: logreplay'\n"
            "head -c 104857600 /dev/zero | tr '\\0' x\n"
            "touch " + rec + "/finished\n"));
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  const std::string agent_log = tmp_.File("agent.log");
  const std::string line = "I0101 00:00:00.000000 1 host_agent.cc:1] root's own line\n";
  ASSERT_TRUE(WriteWholeFile(agent_log, line));
  ASSERT_EQ(0, chmod(agent_log.c_str(), 0600));

  testing_kit::LogCapture logs;
  vxa::SapHanaHostType::type type = vxa::SapHanaHostType::UNKNOWN;
  utils::Status status;
  {
    // Redirects descriptor 2 only for the call. The block ends before the checks, so that their
    // own messages do not go into the file they examine.
    testing_kit::StderrOnFile on_log(agent_log);
    ASSERT_TRUE(on_log.ok());
    status = agent_->GetHostType(Props(), &type);
  }
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_EQ(vxa::SapHanaHostType::SECONDARY_MASTER, type);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(agent_log, &text));
  EXPECT_EQ(0u, text.find(line)) << text.substr(0, 1000);
  // Only root's own log lines may quote it; the line itself is not there.
  EXPECT_EQ(std::string::npos, text.find("\nE0101 00:00:00.000000 1 sap_hana_agent.cc:1] forged"))
      << text.substr(0, 1000);
  std::string fds;
  ASSERT_TRUE(ReadWholeFile(rec + "/fds", &fds));
  // The recorded line holds the targets of descriptors 1 and 2, separated by a blank. The first
  // has to start the line as a pipe, and the next check looks for the second after the blank.
  EXPECT_EQ(0u, fds.find("pipe:[")) << fds;
  EXPECT_NE(std::string::npos, fds.find(" pipe:[")) << fds;
  EXPECT_EQ(0, access((rec + "/finished").c_str(), F_OK));
  // Counts both texts that the tool wrote on standard error, one for "cannot truncate" and one for
  // the forged line, which gives 2.
  int logged = 0;
  for (const std::string& message : logs.Messages(google::GLOG_INFO)) {
    if (message.find("on standard error: ") == std::string::npos) continue;
    logged += message.find("cannot truncate") != std::string::npos ? 1 : 0;
    logged += message.find("sap_hana_agent.cc:1] forged") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(2, logged);
  // "operation mode: logreplay" with its newline is 26 bytes, so the tool prints 104857626 bytes.
  // Keeping the first 1048576 leaves 103809050 to be reported as dropped.
  bool dropped = false;
  for (const std::string& message : logs.Messages(google::GLOG_WARNING)) {
    // The line hdbnsutil printed first, then the 100 MiB; the first MiB kept.
    dropped = dropped || message.find(std::to_string(104857600 + 26 - (1 << 20)) +
                                      " bytes of the output of ") != std::string::npos;
  }
  EXPECT_TRUE(dropped);
}

TEST_F(SapHanaAgentRootTest, CurrentTimestamp) {
  std::string timestamp = "untouched";
  const utils::Status status = agent_->GetCurrentTimestampInUtc(Props(), &timestamp);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << timestamp;

  // The timestamp is selected from DUMMY, so emptying that table gives a query that succeeds
  // without a row. This has to be an error with its own message, and the output has to stay as it
  // was.
  stand_in_.Exec("DELETE FROM DUMMY");
  timestamp = "untouched";
  EXPECT_EQ("Query to fetch timestamp returned zero rows",
            agent_->GetCurrentTimestampInUtc(Props(), &timestamp).Message());
  EXPECT_EQ("untouched", timestamp);

  // More than one row is no error.
  stand_in_.Exec("INSERT INTO DUMMY VALUES ('X'), ('Y')");
  EXPECT_TRUE(agent_->GetCurrentTimestampInUtc(Props(), &timestamp).ok());
  EXPECT_NE("untouched", timestamp);
}

// Sets the same parameters at several layers and checks which value each database ends up with.
// One value is picked by layer first and only then parsed, so an unusable value at a higher layer
// does not fall back to a lower one.
TEST_F(SapHanaAgentRootTest, DiscoversDatabasesWithTheirEffectiveSettings) {
  stand_in_.AddDatabase("SYSTEMDB", "YES");
  stand_in_.AddDatabase("HXE", "YES");
  stand_in_.AddDatabase("TEST", "NO");
  stand_in_.AddBackupConfig("SYS_DATABASES", "HXE", "/usr/sap/HXE/SYS/global/hdb/opt/hdbbackint");
  // A database may have several estimation rows and they are added up: 1000 + 24 gives the 1024
  // expected below.
  stand_in_.AddSizeEstimation("HXE", 1000);
  stand_in_.AddSizeEstimation("HXE", 24);
  stand_in_.AddIniValue("DEFAULT", "", "", "backup", "parallel_data_backup_backint_channels", "1");
  // The same key in another section, with a value of its own. If sections were mixed up, 7 could
  // show up as a channel count.
  stand_in_.AddIniValue("DEFAULT", "", "", "persistence", "parallel_data_backup_backint_channels",
                        "7");
  stand_in_.AddIniValue("HOST", "", "hana-other", "backup", "log_backup_timeout_s", "  600");
  // TEST gets a value without leading digits and, below, an empty one. Both hide the usable values
  // 1 and 600 from the other layers, so both fields have to stay unset.
  stand_in_.AddIniValue("DATABASE", "TEST", "", "backup", "parallel_data_backup_backint_channels",
                        "x4");
  stand_in_.AddIniValue("DATABASE", "TEST", "", "backup", "log_backup_timeout_s", "");
  // What configuration writes is what discovery reads.
  SapHanaAgent::DatabasePtr db;
  ASSERT_TRUE(stand_in_.Open(&db).ok());
  for (const std::string& statement :
       {ConfigureHanaQuery("global.ini", "HXE", "backup", "data_backup_parameter_file",
                           "/usr/sap/HXE/SYS/global/hdb/opt/hdbconfig/paramfile_HXE.ini"),
        ConfigureHanaQuery("global.ini", "HXE", "backup", "parallel_data_backup_backint_channels",
                           "8abc"),
        ConfigureHanaQuery("global.ini", "SYSTEMDB", "backup",
                           "parallel_data_backup_backint_channels", "2")}) {
    ASSERT_TRUE(db->ExecuteStatement(statement, nullptr).ok()) << statement;
  }

  // Starts with one stale element, so the expected size of 3 shows that the list is replaced and
  // not appended to.
  std::vector<vxa::SapHanaDatabase> databases(1);
  const utils::Status status = agent_->GetAllDatabases(Props(), &databases);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  ASSERT_EQ(3u, databases.size());

  const vxa::SapHanaDatabase& system = databases[0];
  EXPECT_EQ("SYSTEMDB", system.name);
  EXPECT_EQ(vxa::SapHanaDatabaseType::SYSTEM, system.type);
  EXPECT_EQ("", system.backint_path);
  EXPECT_EQ("", system.paramfile_path);
  // No estimation row exists for SYSTEMDB. The size is then left unset, which a caller can tell
  // apart from a real size of zero.
  EXPECT_FALSE(system.__isset.approx_db_size_bytes);
  EXPECT_EQ(2, system.num_channels);  // SYSTEM beats DEFAULT
  EXPECT_EQ(600, system.log_backup_timeout_secs);  // leading blanks, any host

  const vxa::SapHanaDatabase& hxe = databases[1];
  EXPECT_EQ(vxa::SapHanaDatabaseType::TENANT, hxe.type);
  EXPECT_EQ("/usr/sap/HXE/SYS/global/hdb/opt/hdbbackint", hxe.backint_path);
  EXPECT_EQ("/usr/sap/HXE/SYS/global/hdb/opt/hdbconfig/paramfile_HXE.ini", hxe.paramfile_path);
  ASSERT_TRUE(hxe.__isset.approx_db_size_bytes);
  EXPECT_EQ(1024, hxe.approx_db_size_bytes);
  ASSERT_TRUE(hxe.__isset.num_channels);
  EXPECT_EQ(8, hxe.num_channels);  // trailing text ignored

  const vxa::SapHanaDatabase& test = databases[2];
  EXPECT_EQ("NO", test.active_status);
  EXPECT_FALSE(test.__isset.num_channels);             // no leading digits
  EXPECT_FALSE(test.__isset.log_backup_timeout_secs);  // empty at the DATABASE layer

  // The list query failing leaves the caller's vector alone.
  stand_in_.FailStatementsContaining("M_DATABASES");
  // The failure is switched on only after a good result, so the three entries seen below are those
  // of the earlier call.
  EXPECT_FALSE(agent_->GetAllDatabases(Props(), &databases).ok());
  EXPECT_EQ(3u, databases.size());
}

TEST_F(SapHanaAgentRootTest, DiscoversHostsAndTheirAddresses) {
  // Names of our own, resolved through a private /etc/hosts.
  const std::string hosts_file = tmp_.File("hosts");
  ASSERT_TRUE(WriteWholeFile(hosts_file,
                             "127.0.0.1 localhost\n10.1.2.9 hana-multi\n10.1.2.10 hana-multi\n"
                             "10.1.2.9 hana-multi\n::2 hana-six\n"));
  // Binds the prepared file over /etc/hosts for the mount namespace, so the names resolve the same
  // way on any machine.
  ASSERT_EQ(0, mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr));
  stand_in_.AddHost("hana-multi", "MASTER");
  stand_in_.AddHost("hana-six", "SLAVE");
  // This name comes a second time with another role. It still gives a single entry, which keeps
  // PRIMARY_MASTER.
  stand_in_.AddHost("hana-multi", "SLAVE");
  stand_in_.AddHost("Not Mapped", "SLAVE");
  stand_in_.AddHost("localhost", "STANDBY");
  // hana-six is also listed as a primary slave, and it has to remain one entry of that type.
  stand_in_.AddSecondaryHost("hana-six");
  // Names under .invalid are reserved and do not resolve. The host is still reported, with no
  // addresses, and the call as a whole succeeds.
  stand_in_.AddSecondaryHost("hana-secondary.invalid");

  std::vector<vxa::SapHanaHost> hosts(2);
  bool secondary = false;
  const utils::Status status = agent_->GetAllHosts(Props(), &hosts, &secondary);
  // Unmounted before the first assertion, because a failing ASSERT leaves the test at once and
  // TearDown does not undo this mount.
  umount2("/etc/hosts", MNT_DETACH);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_TRUE(secondary);
  ASSERT_EQ(4u, hosts.size());
  EXPECT_EQ("hana-multi", hosts[0].hostname);
  EXPECT_EQ(vxa::SapHanaHostType::PRIMARY_MASTER, hosts[0].host_type);
  EXPECT_EQ((std::vector<std::string>{"10.1.2.10", "10.1.2.9"}), hosts[0].ip_addresses);
  EXPECT_EQ("hana-six", hosts[1].hostname);
  EXPECT_EQ(vxa::SapHanaHostType::PRIMARY_SLAVE, hosts[1].host_type);
  // The field is marked as present although it is empty, because only IPv4 addresses are listed.
  EXPECT_TRUE(hosts[1].__isset.ip_addresses);
  EXPECT_TRUE(hosts[1].ip_addresses.empty());  // IPv6 only
  EXPECT_EQ(vxa::SapHanaHostType::UNKNOWN, hosts[2].host_type);
  EXPECT_EQ("hana-secondary.invalid", hosts[3].hostname);
  EXPECT_EQ(vxa::SapHanaHostType::UNKNOWN, hosts[3].host_type);
  EXPECT_TRUE(hosts[3].ip_addresses.empty());

  std::string version;
  ASSERT_TRUE(agent_->GetSystemInformation(Props(), &version).ok());
  EXPECT_EQ("2.00.056.00", version);
}

// The host rows are there, but the replication query fails. The two elements that were in the
// vector beforehand have to go too, so the caller gets neither old nor partial hosts.
TEST_F(SapHanaAgentRootTest, HostQueryFailureLeavesNoHosts) {
  stand_in_.AddHost("localhost", "MASTER");
  stand_in_.FailStatementsContaining("M_SERVICE_REPLICATION");
  std::vector<vxa::SapHanaHost> hosts(2);
  bool secondary = false;
  EXPECT_FALSE(agent_->GetAllHosts(Props(), &hosts, &secondary).ok());
  EXPECT_TRUE(hosts.empty());
  EXPECT_FALSE(secondary);
}

// A backup started through a connection is found with the wait at its
// shortest, shows up running in the catalog, is cancelled and removed.
TEST_F(SapHanaAgentRootTest, BackupLifecycleThroughConnections) {
  // With these limits the search for the new backup id does not wait long between queries. The
  // flags are put back right after the call and before the assertion, since TearDown does not
  // reset them.
  FLAGS_min_backupid_query_sleep_sec = 0;
  FLAGS_max_backupid_query_sleep_sec = 1;
  int64_t id = 0;
  utils::Status status =
      agent_->StartBackup(Props(), "HXE", "vlm_1", vxa::SapHanaBackupType::FULL, &id);
  FLAGS_min_backupid_query_sleep_sec = 10;
  FLAGS_max_backupid_query_sleep_sec = 60;
  ASSERT_TRUE(status.ok()) << status.ToFullString();

  vxa::SapHanaBackupCatalogEntry entry;
  ASSERT_TRUE(agent_->GetBackupStatus(Props(), "HXE", id, &entry).ok());
  EXPECT_EQ(id, entry.backup_id);
  EXPECT_EQ(vxa::SapHanaBackupState::RUNNING, entry.backup_state);
  EXPECT_EQ(vxa::SapHanaBackupType::FULL, entry.backup_type);
  // A running backup has no end, so the field is left unset instead of holding a zero time.
  EXPECT_FALSE(entry.__isset.end_time_in_utc);

  auto files = std::make_shared<std::vector<vxa::SapHanaBackupCatalogFileEntry>>();
  ASSERT_TRUE(agent_->GetBackupFileCatalog(Props(), "HXE", {vxa::SapHanaBackupType::FULL}, -1,
                                           id, id, files)
                  .ok());
  ASSERT_EQ(1u, files->size());
  EXPECT_EQ(vxa::SapHanaBackupDestinationType::BACKINT, (*files)[0].destination_type);
  EXPECT_FALSE((*files)[0].__isset.redo_log_position);

  ASSERT_TRUE(agent_->CancelSapHanaBackup(Props(), "HXE", id).ok());
  std::vector<vxa::SapHanaBackupCatalogEntry> catalog;
  // An empty list of types does not filter, so the full backup is found again, now as cancelled.
  ASSERT_TRUE(agent_->GetBackupCatalog(Props(), "HXE", {}, -1, -1, "", -1, &catalog).ok());
  ASSERT_EQ(1u, catalog.size());
  EXPECT_EQ(vxa::SapHanaBackupState::CANCELLED, catalog[0].backup_state);

  ASSERT_TRUE(agent_->DeleteSapHanaBackup(Props(), "HXE",
                                          vxa::DeleteSapHanaBackupFileLocation::COMPLETE, true,
                                          false, id, 0)
                  .ok());
  // This deletes by age: the last argument is the id that limits the range, and the statement
  // becomes ALL BEFORE BACKUP_ID. The call above names one backup and adds COMPLETE, while NONE
  // adds no word.
  ASSERT_TRUE(agent_->DeleteSapHanaBackup(Props(), "HXE",
                                          vxa::DeleteSapHanaBackupFileLocation::NONE, false, true,
                                          0, id)
                  .ok());
  const std::vector<std::string> statements = stand_in_.Statements();
  std::vector<std::string> backups;
  for (const auto& s : statements) {
    if (s.compare(0, 7, "BACKUP ") == 0) backups.push_back(s);
  }
  const std::string ids = std::to_string(id);
  // Comparing the whole list fixes the order as well as the text, and it shows that no further
  // BACKUP statement was sent.
  EXPECT_EQ((std::vector<std::string>{
                "BACKUP DATA FOR HXE USING BACKINT ('vlm_1') ASYNCHRONOUS",
                "BACKUP CANCEL FOR HXE " + ids,
                "BACKUP CATALOG DELETE FOR HXE BACKUP_ID " + ids + " COMPLETE",
                "BACKUP CATALOG DELETE FOR HXE ALL BEFORE BACKUP_ID " + ids}),
            backups);
  ASSERT_TRUE(agent_->GetBackupCatalog(Props(), "HXE", {}, -1, -1, "", -1, &catalog).ok());
  EXPECT_TRUE(catalog.empty());

  // A name that is not a plain identifier never reaches a BACKUP statement.
  const size_t sent = stand_in_.Statements().size();
  // The total number of statements is compared, not just the BACKUP ones, so the name has to be
  // refused before anything is sent to the database.
  EXPECT_FALSE(agent_->CancelSapHanaBackup(Props(), "HXE 1; X", id).ok());
  EXPECT_EQ(sent, stand_in_.Statements().size());
}

// SYSTEMDB is set at the SYSTEM layer and a tenant (also "systemdb") at its
// DATABASE layer; unconfigure sets the keys to "" and "false".
TEST_F(SapHanaAgentRootTest, ConfigureAndUnconfigureLayers) {
  ASSERT_TRUE(agent_->ConfigureDatabase(Props(), "SYSTEMDB", "/p/paramfile_SYSTEMDB.ini").ok());
  // Differs from the system database only in case, so it has to be treated as a tenant. The quote
  // in the path has to be doubled, or it would end the SQL string early.
  ASSERT_TRUE(agent_->ConfigureDatabase(Props(), "systemdb", "/p/it's.ini").ok());
  std::vector<std::string> backup_statements;
  for (const auto& s : stand_in_.Statements()) {
    if (s.compare(0, 5, "ALTER") == 0) backup_statements.push_back(s);
  }
  // Each call writes five keys, so entries 0 to 4 belong to SYSTEMDB and 5 to 9 to "systemdb".
  ASSERT_EQ(10u, backup_statements.size());
  EXPECT_EQ("ALTER SYSTEM ALTER CONFIGURATION('global.ini','SYSTEM') SET "
            "('backup','catalog_backup_parameter_file')='/p/paramfile_SYSTEMDB.ini' WITH "
            "RECONFIGURE",
            backup_statements[0]);
  EXPECT_NE(std::string::npos, backup_statements[5].find("'DATABASE', 'systemdb'"))
      << backup_statements[5];
  EXPECT_NE(std::string::npos, backup_statements[5].find("='/p/it''s.ini'"));

  ASSERT_TRUE(agent_->UnconfigureDatabase(Props(), "systemdb").ok());
  std::unique_ptr<sql::Database> db;
  ASSERT_TRUE(stand_in_.Open(&db).ok());
  std::unique_ptr<sql::Rows> rows;
  // Reading only the DATABASE layer leaves out the keys set for SYSTEMDB, which are at the SYSTEM
  // layer and were not unconfigured.
  ASSERT_TRUE(db->ExecuteStatement("SELECT KEY, VALUE FROM SYS_DATABASES.M_INIFILE_CONTENTS "
                                   "WHERE LAYER_NAME = 'DATABASE' ORDER BY KEY",
                                   &rows)
                  .ok());
  std::vector<std::string> kv;
  bool done = false;
  // Next reports the end through done and not through its status, so both are tested before a row
  // is read.
  while (rows->Next(&done).ok() && !done) {
    std::string k, v;
    ASSERT_TRUE(ReadStringColumn(rows.get(), 0, &k).ok());
    ASSERT_TRUE(ReadStringColumn(rows.get(), 1, &v).ok());
    kv.push_back(k + "=" + v);
  }
  // The three parameter files become empty and the two backint switches become "false". The rows
  // stay in place: the keys are overwritten, not removed.
  EXPECT_EQ((std::vector<std::string>{"catalog_backup_parameter_file=",
                                      "catalog_backup_using_backint=false",
                                      "data_backup_parameter_file=",
                                      "log_backup_parameter_file=",
                                      "log_backup_using_backint=false"}),
            kv);
}

TEST_F(SapHanaAgentRootTest, HostLayerUnsetHostByHost) {
  ASSERT_TRUE(agent_->UnsetHostParameters(Props(), "HXE").ok());  // no host, no statement
  for (const char* host : {"h1", "h2", "h3"}) stand_in_.AddHost(host, "MASTER");
  ASSERT_TRUE(agent_->UnsetHostParameters(Props(), "HXE").ok());
  std::vector<std::string> unsets;
  for (const auto& s : stand_in_.Statements()) {
    if (s.find(" UNSET ") != std::string::npos) unsets.push_back(s);
  }
  // Three hosts with five keys each give 15 statements. All keys of one host come before the next
  // host: index 4 is the last of h1, 5 the first of h2 and 14 the last of h3.
  ASSERT_EQ(15u, unsets.size());
  EXPECT_EQ("ALTER SYSTEM ALTER CONFIGURATION('global.ini','HOST', 'h1') UNSET "
            "('backup','catalog_backup_parameter_file') WITH RECONFIGURE",
            unsets[0]);
  EXPECT_NE(std::string::npos, unsets[4].find("'h1') UNSET ('backup','log_backup_using_backint')"));
  EXPECT_NE(std::string::npos, unsets[5].find("'h2')"));
  EXPECT_NE(std::string::npos, unsets[14].find("'h3')"));

  // A failing third statement stops the sequence with its failure.
  stand_in_.FailStatementsContaining("data_backup_parameter_file");
  EXPECT_FALSE(agent_->ConfigureDatabase(Props(), "HXE", "/p").ok());
}

}  // namespace
}  // namespace saphana

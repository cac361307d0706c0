#include "hana_backint_legacy/param_handler.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "hana_backint_legacy/aes_decryption.h"
#include "hana_backint_legacy/backint_log.h"
#include "testing/temp_dir.h"

#include "hana_backint_legacy/tests/legacy_test_env.h"

namespace backint {
namespace {

const std::string& StoredPassword() {
  static const std::string stored = legacy_test::EncipherPassword("pw", kDefaultPasswordKey);
  return stored;
}

std::string Head() {
  return "[velmor]\nhostname = cluster.local\n[user]\nusername = admin\npassword = " +
         StoredPassword() + "\n";
}

constexpr char kDb[] =
    "[HXE]\ndata_mv_id = ManagedVolume:::d\ndata_mount_path = /mnt/d\n"
    "log_mv_id = ManagedVolume:::l\nlog_mount_path = /mnt/l\n";

class ParamHandlerTest : public ::testing::Test {
 protected:
  // Parses text as the parameter file for function and validates it; the
  // lines logged meanwhile land in log_.
  int Check(const std::string& text, const std::string& function = "backup") {
    const std::string path = dir_.File("param.ini");
    EXPECT_TRUE(testing_kit::WriteWholeFile(path, text));
    chmod(path.c_str(), 0600);
    params_ = backint_params();
    const size_t before = g_logger.AllLogs().size();
    ParseParamFile(params_, path, function == "restore" || function == "inquire");
    const int rc = ValidateParams(params_, function);
    log_ = g_logger.AllLogs().substr(before);
    return rc;
  }
  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  testing_kit::TempDir dir_;
  backint_params params_;
  std::string log_;
};

TEST_F(ParamHandlerTest, MinimalFileTakesTheFileDefaults) {
  ASSERT_EQ(0, Check(Head() + kDb)) << log_;
  EXPECT_EQ("cluster.local", params_.hostname);
  EXPECT_EQ("cluster.local", params_.restore_hostname);
  EXPECT_EQ("pw", params_.password);
  EXPECT_EQ(443, params_.port);
  EXPECT_EQ(33554432, params_.max_logfile_size);
  EXPECT_EQ(2097152, params_.backup_chunk_size);
  EXPECT_EQ(65536, params_.restore_chunk_size);
  EXPECT_EQ(10, params_.max_num_workers);
  EXPECT_EQ(30, params_.heartbeat_time_sec);
  EXPECT_EQ(10, params_.reference_expiry_minutes);
  EXPECT_EQ(100, params_.begin_snapshot_retries);
  EXPECT_EQ(60, params_.max_begin_retry_delay_sec);
  EXPECT_EQ(10, params_.snapshot_status_polling_interval_sec);
  EXPECT_EQ(0, params_.artificial_delay_ms);
  EXPECT_EQ(30, params_.rest_connect_timeout_sec);
  EXPECT_EQ(300, params_.rest_stall_timeout_sec);
  EXPECT_EQ(300, params_.rest_call_timeout_sec);
  EXPECT_TRUE(params_.enable_sendlog_data_backups);
  EXPECT_FALSE(params_.enable_sendlog_log_backups || params_.validate_cert ||
               params_.replication || params_.pause_backint);
  ASSERT_EQ(1u, params_.mv_details.size());
  const MVDetails& db = params_.mv_details.at("HXE");
  EXPECT_EQ("ManagedVolume:::d", db.data_mv.mv_id);
  EXPECT_EQ("/mnt/l", db.log_mv.mount_path);
  EXPECT_EQ(0, db.data_mv.mv_type);
  EXPECT_EQ(1, db.log_mv.mv_type);
  EXPECT_EQ(1, db.data_mv.num_channels);
  EXPECT_TRUE(Logged("Parameter validation succeeded."));
  EXPECT_FALSE(Logged(StoredPassword()));
  EXPECT_FALSE(Logged("password = ") || Logged("=pw") || Logged(" pw"));
}

TEST_F(ParamHandlerTest, ValueConversions) {
  ASSERT_EQ(0, Check(Head() + "[velmor]\nport = 0x1BB\nmax_num_workers = 4 workers\n"
                              "validate_cert = YeS\ncert_file = /c.pem\n"
                              "enable_sendlog_data_backups = maybe\n"
                              "rest_connect_timeout_sec = 2\nrest_stall_timeout_sec = 0x10\n"
                              "rest_call_timeout_sec = 45\n" +
                              kDb));
  EXPECT_EQ(443, params_.port);
  EXPECT_EQ(4, params_.max_num_workers);
  EXPECT_EQ(2, params_.rest_connect_timeout_sec);
  EXPECT_EQ(16, params_.rest_stall_timeout_sec);
  EXPECT_EQ(45, params_.rest_call_timeout_sec);
  EXPECT_TRUE(params_.validate_cert);
  EXPECT_TRUE(params_.enable_sendlog_data_backups);
  Check(Head() + "[velmor]\nport = 0443\nvalidate_cert = sure\n" + kDb);
  EXPECT_EQ(291, params_.port);
  EXPECT_FALSE(params_.validate_cert);
  Check(Head() + "[velmor]\nport = none\n" + kDb);
  EXPECT_EQ(443, params_.port);
  // An indented line continues the key line before it.
  Check("[velmor]\nport = 444\n  hostname = h\n[user]\nusername = a\npassword = " +
        StoredPassword() + "\n" + kDb);
  EXPECT_EQ(444, params_.port);
  EXPECT_EQ("", params_.hostname);
}

TEST_F(ParamHandlerTest, LineAndNameLimits) {
  // A section name is cut to 49 characters; a line after its 199th
  // character, the rest being read as a line of its own.
  const std::string name(60, 'N');
  const std::string long_value(300, 'v');
  ASSERT_EQ(0, Check(Head() + "[velmor]\ncert_file = " + long_value + "\n" + "[" + name +
                     "]\ndata_mv_id = a\ndata_mount_path = /a\nlog_mv_id = b\n"
                     "log_mount_path = /b\n")) << log_;
  ASSERT_EQ(1u, params_.mv_details.size());
  EXPECT_EQ(name.substr(0, 49), params_.mv_details.begin()->first);
  EXPECT_EQ(199u - std::string("cert_file = ").size(), params_.cert_file.size());
}

TEST_F(ParamHandlerTest, ValidationCases) {
  const std::string db2 =
      "[DB2]\ndata_mv_id = x\ndata_mount_path = /x\nlog_mv_id = y\nlog_mount_path = /y\n";
  const struct {
    const char* name;
    std::string text;
    const char* function;
    int rc;
    const char* message;
  } cases[] = {
      {"restore host falls back", Head() + kDb, "restore", 0, "Parameter validation succeeded."},
      {"restore host empty", Head() + "[velmor]\nrestore_hostname =\n" + kDb, "restore", -1,
       "hostname/restore hostname field empty."},
      {"no user", "[velmor]\nhostname = h\n" + std::string(kDb), "backup", -1,
       "password field empty."},
      {"capital section", Head() + "[Velmor]\nport = 1\n" + kDb, "backup", -1,
       "MV details field empty for mv=Velmor, data_id=, data_path=, log_id=, log_path="},
      {"keys before a header alone",
       "data_mv_id = a\ndata_mount_path = /a\nlog_mv_id = b\nlog_mount_path = /b\n" + Head(),
       "backup", 0, "Parameter validation succeeded."},
      {"keys before a header and a block",
       "data_mv_id = a\ndata_mount_path = /a\nlog_mv_id = b\nlog_mount_path = /b\n" + Head() +
           kDb,
       "backup", -1, "Database name not given in the header of Managed Volume block."},
      {"header without keys", Head() + "[EMPTY]\n", "backup", -1,
       "No DBs are configured in parameter file."},
      {"shared mount path", Head() + kDb + "[DB2]\ndata_mv_id = x\ndata_mount_path = /mnt/d\n"
                                           "log_mv_id = y\nlog_mount_path = /y\n",
       "backup", -1, "Mount points of two or more databases are the same."},
      {"data and log path equal",
       Head() + "[A]\ndata_mv_id = x\ndata_mount_path = /p\nlog_mv_id = y\nlog_mount_path = /p\n",
       "backup", -1, "Mount points of two or more databases are the same."},
      {"names differ in case", Head() + kDb + "[hxe]\n" + "data_mv_id = z\n", "backup", -1,
       "Mount points of two or more databases are the same."},
      {"two databases", Head() + kDb + db2, "backup", 0, "Parameter validation succeeded."},
      {"replication backup without blocks", Head() + "[velmor]\nreplication = on\n", "backup", 0,
       "System configured to be restored from replicated MVs"},
      {"replication restore checks blocks", Head() + "[velmor]\nreplication = on\n", "restore",
       -1, "No DBs are configured in parameter file."},
      {"log size 0", Head() + "[velmor]\nmax_logfile_size = 0\n" + kDb, "backup", -1,
       "Max logfile size set to non positive number."},
      {"no workers", Head() + "[velmor]\nmax_num_workers = 0\n" + kDb, "inquire", -1,
       "Max number of workers set to non positive number."},
      {"backup chunk", Head() + "[velmor]\nbackup_chunk_size = -5\n" + kDb, "delete", -1,
       "Backup chunk size set to non positive number."},
      {"restore chunk", Head() + "[velmor]\nrestore_chunk_size = 0\n" + kDb, "restore", -1,
       "Restore chunk size set to non positive number."},
      {"no connect limit", Head() + "[velmor]\nrest_connect_timeout_sec = 0\n" + kDb, "backup",
       -1, "rest_connect_timeout_sec and rest_stall_timeout_sec must be positive"},
      {"no stall limit", Head() + "[velmor]\nrest_stall_timeout_sec = -1\n" + kDb, "inquire",
       -1, "rest_connect_timeout_sec and rest_stall_timeout_sec must be positive"},
      {"no call limit", Head() + "[velmor]\nrest_call_timeout_sec = 0\n" + kDb, "restore", -1,
       "rest_call_timeout_sec must be a positive number of seconds."},
      {"cert missing", Head() + "[velmor]\nvalidate_cert = true\n" + kDb, "backup", -1,
       "Validate Certificate is true but certificate file not given"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, Check(c.text, c.function)) << c.name << "\n" << log_;
    EXPECT_TRUE(Logged(c.message)) << c.name << "\n" << log_;
  }
}

TEST_F(ParamHandlerTest, ReadKeysReplaceTheVolumesOnlyForReadsAndOnlyAllFour) {
  const std::string all = std::string(kDb) +
                          "live_mount = yes\nread_data_mount_path = /r/d\n"
                          "read_log_mount_path = /r/l\nread_data_mv_id = rd\nread_log_mv_id = rl\n";
  ASSERT_EQ(0, Check(Head() + all, "restore"));
  EXPECT_EQ("rd", params_.mv_details.at("HXE").data_mv.mv_id);
  EXPECT_EQ("/r/l", params_.mv_details.at("HXE").log_mv.mount_path);
  EXPECT_TRUE(params_.mv_details.at("HXE").live_mount);
  ASSERT_EQ(0, Check(Head() + all, "backup"));
  EXPECT_EQ("ManagedVolume:::d", params_.mv_details.at("HXE").data_mv.mv_id);
  EXPECT_FALSE(params_.mv_details.at("HXE").live_mount);
  ASSERT_EQ(0, Check(Head() + kDb + "read_data_mv_id = rd\n", "inquire"));
  EXPECT_EQ("ManagedVolume:::d", params_.mv_details.at("HXE").data_mv.mv_id);
}

TEST_F(ParamHandlerTest, PasswordKeyFileAndFileModes) {
  const std::string key = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  const std::string key_file = dir_.File("key");
  ASSERT_TRUE(testing_kit::WriteWholeFile(key_file, key + "\n"));
  chmod(key_file.c_str(), 0600);
  const std::string text =
      "[velmor]\nhostname = h\npassword_key_file = " + key_file +
      "\n[user]\nusername = u\npassword = " + legacy_test::EncipherPassword("other", key) + "\n" +
      kDb;
  ASSERT_EQ(0, Check(text)) << log_;
  EXPECT_EQ("other", params_.password);
  EXPECT_FALSE(Logged(key));
  EXPECT_FALSE(Logged("readable by group or others"));

  // A group-readable key file still works, with a warning.
  chmod(key_file.c_str(), 0640);
  ASSERT_EQ(0, Check(text));
  EXPECT_TRUE(Logged("WARNING\t") && Logged("Password key file is readable by group or others"));

  // A key file without a valid key leaves the password empty.
  ASSERT_TRUE(testing_kit::WriteWholeFile(key_file, "too-short\n"));
  EXPECT_EQ(-1, Check(text));
  EXPECT_TRUE(Logged("password field empty."));
  EXPECT_EQ("", params_.password);
  EXPECT_EQ(-1, Check("[velmor]\nhostname = h\npassword_key_file = " + dir_.File("none") +
                      "\n[user]\nusername = u\npassword = " + StoredPassword() + "\n" + kDb));
  EXPECT_TRUE(Logged("password field empty."));

  // The parameter file itself readable by others.
  const std::string path = dir_.File("open.ini");
  ASSERT_TRUE(testing_kit::WriteWholeFile(path, Head() + kDb));
  chmod(path.c_str(), 0644);
  backint_params params;
  const size_t before = g_logger.AllLogs().size();
  EXPECT_EQ(0, ParseParamFile(params, path, false));
  EXPECT_NE(std::string::npos, g_logger.AllLogs().substr(before).find(
                                   "Parameter file is readable by group or others: " + path));
}

TEST_F(ParamHandlerTest, MissingFileAndBadLines) {
  backint_params params;
  const size_t before = g_logger.AllLogs().size();
  EXPECT_EQ(-1, ParseParamFile(params, dir_.File("missing.ini"), false));
  // The message names the file and why it could not be read.
  EXPECT_NE(std::string::npos,
            g_logger.AllLogs().substr(before).find("Error in opening parameter file " +
                                                   dir_.File("missing.ini") +
                                                   ": No such file or directory"));
  EXPECT_EQ(-1, ValidateParams(params, "backup"));
  const std::string path = dir_.File("bad.ini");
  ASSERT_TRUE(testing_kit::WriteWholeFile(path, Head() + "no separator here\n" + kDb));
  EXPECT_EQ(6, ParseParamFile(params, path, false));
  EXPECT_EQ(0, ValidateParams(params, "backup"));
}

}  // namespace
}  // namespace backint

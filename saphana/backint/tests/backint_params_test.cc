// The parameter file: sections, defaults, numbers, node list and checks.
#include "saphana/backint/backint_params.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "saphana/backint/multi_process_logger.h"
#include "testing/temp_dir.h"

namespace saphana {
namespace backint {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;

// Drives the parameter-file reader from small INI texts and pins what it accepts, what it refuses
// with which message, and what it fills in. Most tests hand their text to the fixture, which
// writes it to one file in a temporary directory and has it parsed into a fresh result or a
// status. The parser reports through a process-wide logger, so the fixture installs one before
// each test, and some tests then search its log. The text below is the smallest accepted one; it
// ends in a newline, so a case can append more keys to its section or open a second section.
const char kGood[] = "[systemdb]\ndb_id = 42\nsid = HDB\nnode_ips = 10.0.0.1,\n";

// Members are destroyed in reverse order, so log_ gives up its reference to the logger before
// dir_, which holds the log file, goes away.
class BackintParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.File("log").c_str(), 0750), 0);
    ASSERT_TRUE(logger::MultiProcessLogger::Create(dir_.File("log"), "backint.log", "test", 1 << 30,
                                                   &log_)
                    .ok());
    // InitParams takes no logger argument; what it logs reaches log_ only through this global.
    multi_process_logger = log_;
  }
  // Without the reset the global would keep this test's logger alive after the fixture and its
  // directory are gone.
  void TearDown() override { multi_process_logger.reset(); }

  // Each call overwrites the same file, so a test can parse several texts in turn. The write is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  utils::Status Init(const std::string& text, std::unique_ptr<BackintParams>* params) {
    const std::string path = dir_.File("paramfile.ini");
    EXPECT_TRUE(WriteWholeFile(path, text));
    return BackintParams::InitParams(path, params);
  }
  // Returns everything logged since SetUp, so the lines of all Init calls in one test add up.
  std::string LogText() {
    std::string text;
    ReadWholeFile(log_->link_path(), &text);
    return text;
  }

  TempDir dir_;
  std::shared_ptr<logger::MultiProcessLogger> log_;
};

TEST_F(BackintParamsTest, RefusedFilesTable) {
  // One above the largest accepted chunk size; the accepted table uses kMaxChunkSize itself, so
  // the two together fix the limit as inclusive.
  const std::string chunk_too_big = std::to_string(kMaxChunkSize + 1);
  // The message shows which check comes first when several would fail. A second section with only
  // db_id = 7 lacks three values but reports src_instance_name, while one with only db_name = SRC
  // reports src_db_id, so the id is checked before the instance name. For max_num_workers, -4 gets
  // the same message as abc, but 0 gets the range message.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[a]\ndb_id=1\n[b]\nx=1\n[c]\ny=2\n", "Was expecting upto two sections. Got 3"},
      {"", "Was expecting upto two sections. Got 0"},
      {"[a]\nsid = HDB\nnode_ips = 1\n", "db_id field empty."},
      {"[a]\ndb_id = 1\nnode_ips = 1\n", "sid field empty."},
      {std::string(kGood) + "max_num_workers = abc\n", "Error reading max_num_workers"},
      {std::string(kGood) + "max_num_workers = -4\n", "Error reading max_num_workers"},
      {std::string(kGood) + "max_num_workers = 0\n", "max_num_workers must be at least 1."},
      {std::string(kGood) + "backup_chunk_size = 0\n",
       "backup_chunk_size must be between 1 and " + std::to_string(kMaxChunkSize) + "."},
      {std::string(kGood) + "restore_chunk_size = " + chunk_too_big + "\n",
       "restore_chunk_size must be between 1 and " + std::to_string(kMaxChunkSize) + "."},
      {std::string(kGood) + "max_api_attempts = 0\n", "max_api_attempts must be at least 1."},
      {std::string(kGood) + "kv_snapshot_port = 0\n",
       "kv_snapshot_port must be between 1 and 65535."},
      {std::string(kGood) + "kv_snapshot_port = 65536\n",
       "kv_snapshot_port must be between 1 and 65535."},
      {std::string(kGood) + "thrift_socket_recv_timeout_s = 99999999999\n",
       "Error reading thrift_socket_recv_timeout_s"},
      {"[a]\ndb_id = 1\nsid = HDB\nnode_ips = ,\n",
       "node_ips is empty. It least one node IP must be provided."},
      {std::string(kGood) + "[system_copy_restore]\ndb_id = 7\n", "src_instance_name is empty."},
      {std::string(kGood) + "[system_copy_restore]\ndb_name = SRC\n", "src_db_id is empty."},
      {std::string(kGood) +
           "[system_copy_restore]\ndb_id = 7\ninstance_name = SRC\ndb_name = S\n",
       "src_instance_number is empty."},
  };
  for (const auto& c : cases) {
    // A new null pointer for each case, so the nullptr check below proves that a refused file
    // hands out no object.
    std::unique_ptr<BackintParams> params;
    utils::Status s = Init(c.text, &params);
    EXPECT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.Message(), c.message) << c.text;
    EXPECT_EQ(params, nullptr);
  }
  // Searched after the loop because all cases share one log; the "abc" line comes from the
  // max_num_workers = abc case.
  EXPECT_NE(LogText().find("\tWARNING\tsaphana/backint/backint_params : "), std::string::npos);
  EXPECT_NE(LogText().find("]\tCould not parse abc to int\n"), std::string::npos);
  EXPECT_NE(LogText().find("\tERROR\t"), std::string::npos);
}

// Calls InitParams directly, since Init would create the file. An unnamed file gets its own
// message instead of a failed open.
TEST_F(BackintParamsTest, MissingAndUnnamedFiles) {
  std::unique_ptr<BackintParams> params;
  const std::string absent = dir_.File("absent.ini");
  EXPECT_EQ(BackintParams::InitParams(absent, &params).Message(),
            "Error while reading parameter file " + absent + ": No such file or directory");
  EXPECT_EQ(BackintParams::InitParams("", &params).Message(),
            "Parameter file not provided. Caused likely by not specifying paramfile path in "
            "backint settings of SAP HANA. Check global.ini file to confirm");
}

TEST_F(BackintParamsTest, DefaultsFillWhatTheFileLeavesOut) {
  std::unique_ptr<BackintParams> params;
  ASSERT_TRUE(Init(kGood, &params).ok());
  const BackintParams& p = *params;
  EXPECT_EQ(p.db_id, "42");
  EXPECT_EQ(p.sid, "HDB");
  // -1 stands for no port; the accepted table gets the same value from port = abc.
  EXPECT_EQ(p.hana_port, -1);
  EXPECT_EQ(p.max_workers, 36);
  EXPECT_EQ(p.backup_chunk_size, 2097152);
  EXPECT_EQ(p.restore_chunk_size, 2097152);
  EXPECT_EQ(p.max_api_attempts, 5);
  EXPECT_EQ(p.backoff_min_ms, 1000);
  EXPECT_EQ(p.backoff_max_ms, 10000);
  EXPECT_EQ(p.max_flow_attempts, 3);
  const utils::thrift::ThriftClientTimeoutParams t = p.ThriftConnTimeout();
  EXPECT_EQ(t.conn_timeout, 30);
  EXPECT_EQ(t.send_timeout, 600);
  EXPECT_EQ(t.recv_timeout, 600);
  EXPECT_EQ(t.max_recv_timeout, 86400);
  EXPECT_EQ(p.max_client_creation_attempts, 3);
  EXPECT_EQ(p.kv_snapshot_port, 9639);
  EXPECT_EQ(p.ssl_priv_key_path, "/etc/velmor/keys/agent.pem");
  EXPECT_EQ(p.ssl_pub_key_path, "/etc/velmor/keys/velmor.crt");
  EXPECT_EQ(p.backup_id_delimiter, ":::");
  EXPECT_TRUE(p.src_db_id.empty() && p.src_instance_name.empty() && p.src_db_name.empty() &&
              p.src_instance_number.empty());
  // Pins the order of the logged fields only up to max_workers; what follows is left open.
  EXPECT_NE(LogText().find("Read Params : db_id=42, sid=HDB, src_db_id=, src_instance_name=, "
                           "src_db_name=, src_instance_number=, hana_port=-1, max_workers=36, "),
            std::string::npos);
}

// Rows cover lenient cases: section names are free and key case is ignored. An unreadable port
// becomes -1 instead of refusing the file, and a key given with an empty value overrides the
// default, so ssl_pub_key_path ends up "". The last row takes upper limits and shows that 0 is
// accepted for max_flow_attempts, unlike max_api_attempts.
TEST_F(BackintParamsTest, AcceptedValuesTable) {
  const struct {
    std::string text;
    std::vector<std::string> nodes;
    int32_t port;
    std::string pub_key;
  } cases[] = {
      // node_ips sorted, duplicates and blanks dropped, one trailing comma ignored.
      {"[X]\n DB_ID = 1\nSid = HDB\nnode_ips = 10.0.0.2, 10.0.0.1,10.0.0.2,\nport = 30013\n",
       {"10.0.0.1", "10.0.0.2"}, 30013, "/etc/velmor/keys/velmor.crt"},
      {"[x]\ndb_id = 1\nsid = HDB\nnode_ips = 10.0.0.1,,10.0.0.2\nport = abc\n"
       "ssl_pub_key_path =\n",
       {"", "10.0.0.1", "10.0.0.2"}, -1, ""},
      {std::string(kGood) + "max_flow_attempts = 0\nmax_client_creation_attempts = 0\n"
           "kv_snapshot_port = 65535\nbackup_chunk_size = " + std::to_string(kMaxChunkSize) +
           "\n",
       {"10.0.0.1"}, -1, "/etc/velmor/keys/velmor.crt"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<BackintParams> params;
    utils::Status s = Init(c.text, &params);
    // Must be ASSERT, because params stays null on a refusal and is dereferenced next.
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.Message();
    EXPECT_EQ(params->node_ips, c.nodes) << c.text;
    EXPECT_EQ(params->hana_port, c.port) << c.text;
    EXPECT_EQ(params->ssl_pub_key_path, c.pub_key) << c.text;
  }
}

TEST_F(BackintParamsTest, SystemCopySection) {
  std::unique_ptr<BackintParams> params;
  // The mixed-case section name is still recognised as the system-copy section.
  ASSERT_TRUE(Init(std::string(kGood) +
                       "[System_Copy_Restore]\ndb_id = 7\ninstance_name = SRC\ndb_name = S\n"
                       "instance_number = 00\n",
                   &params)
                  .ok());
  EXPECT_EQ(params->src_db_id, "7");
  EXPECT_EQ(params->src_instance_name, "SRC");
  EXPECT_EQ(params->src_db_name, "S");
  // Kept as text: as a number, "00" would lose its leading zero.
  EXPECT_EQ(params->src_instance_number, "00");

  // The only section serves as main section and as system-copy section.
  ASSERT_TRUE(Init("[system_copy_restore]\ndb_id = 7\nsid = HDB\nnode_ips = 1\n"
                   "instance_name = SRC\ndb_name = S\ninstance_number = 00\n",
                   &params)
                  .ok());
  // The same pointer held db_id 42 from the first Init, so 7 also shows that a second call
  // replaces the earlier result.
  EXPECT_EQ(params->db_id, "7");
  EXPECT_EQ(params->src_db_id, "7");
}

// Empty text gives the default, and text that is not wholly a number gives -1: "12x" is not cut to
// 12, and 2147483648 is one more than an int32_t holds. Since "-3" comes back as -3, a caller
// cannot tell a given -1 from a failure. This test runs without the fixture, so it installs no
// logger for the failing rows.
TEST(BackintParamsGetIntegerTest, Table) {
  EXPECT_EQ(BackintParams::GetInteger("", 17), 17);
  EXPECT_EQ(BackintParams::GetInteger("12", 17), 12);
  EXPECT_EQ(BackintParams::GetInteger("-3", 17), -3);
  EXPECT_EQ(BackintParams::GetInteger("12x", 17), -1);
  EXPECT_EQ(BackintParams::GetInteger("2147483648", 17), -1);
}

}  // namespace
}  // namespace backint
}  // namespace saphana

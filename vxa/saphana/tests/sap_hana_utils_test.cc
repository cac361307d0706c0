/*
 * Checks how a connection record becomes ODBC attributes, and how the secure directory of a SID is
 * found by running a command and vetting what it prints. The directory tests replace that command
 * through the process-wide flag FLAGS_sec_dir_cmd; with the flag empty, the lookup goes through su
 * to the administration user. Log captures are created before the call under test, since several
 * rules concern what is logged or must not be.
 */
#include "vxa/saphana/sap_hana_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/saphana/tests/log_lines.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"

namespace saphana {
namespace {

using saphana_testing::LogLines;

// The TLS fields are filled in but encryption is not switched on, so each test decides whether
// they take effect. The __set_ methods are Thrift setters, which also mark an optional field as
// present.
vxa::SapHanaConnectionProperties Record() {
  vxa::SapHanaConnectionProperties r;
  r.sid = "HXE";
  r.instance_number = "90";
  r.port = "39013";
  r.query_timeout_secs = 45;
  r.driver_path = "/usr/sap/hdbclient/libodbcHDB.so";
  r.__set_username("SYSTEM");
  r.__set_password("Secret123");
  r.__set_ssl_key_store("/k/key.pse");
  r.__set_ssl_trust_store("/k/trust.pse");
  r.__set_ssl_crypto_provider("commoncrypto");
  r.__set_ssl_host_name_in_certificate("hana.example");
  return r;
}

// Without encryption the TLS fields leave no trace in the attributes, and a userstore key of
// blanks counts as absent. The password must reach the result but not the log.
TEST(ConvertToOdbcConnectionPropertiesTest, PlainConnection) {
  vxa::SapHanaConnectionProperties r = Record();
  r.__set_should_validate_certificate(true);  // ignored without encryption
  r.__set_userstore_key(" \t");
  LogLines log;
  const ConnectionProperties p = ConvertToOdbcConnectionProperties(r);
  EXPECT_EQ("SYSTEM", p.username);
  EXPECT_EQ("Secret123", p.password);
  EXPECT_EQ("", p.dsn);
  EXPECT_EQ(45, p.query_timeout_secs);
  EXPECT_EQ((std::unordered_map<std::string, std::string>{
                {"SERVERNODE", "localhost:39013"}, {"DRIVER", "/usr/sap/hdbclient/libodbcHDB.so"}}),
            p.attributes);
  EXPECT_TRUE(
      log.Has("Connection properties, username: SYSTEM port: 39013 "
              "query_timeout_secs: 45 should_encrypt: 0 should_validate_certificate: 1"));
  EXPECT_FALSE(log.Has("Secret123"));
}

TEST(ConvertToOdbcConnectionPropertiesTest, EncryptedConnection) {
  vxa::SapHanaConnectionProperties r = Record();
  r.__set_should_encrypt(true);
  r.__set_userstore_key("HXEKEY");
  ConnectionProperties p = ConvertToOdbcConnectionProperties(r);
  EXPECT_EQ(
      (std::unordered_map<std::string, std::string>{{"SERVERNODE", "localhost:39013"},
                                                    {"DRIVER", "/usr/sap/hdbclient/libodbcHDB.so"},
                                                    {"HDBUSERSTOREKEY", "HXEKEY"},
                                                    {"ENCRYPT", "true"},
                                                    {"sslKeyStore", "/k/key.pse"},
                                                    {"sslCryptoProvider", "commoncrypto"},
                                                    {"sslTrustStore", "/k/trust.pse"},
                                                    {"sslValidateCertificate", "false"}}),
      p.attributes);

  // Turning validation on changes sslValidateCertificate and adds the two host name attributes, so
  // the eight attributes above become ten.
  r.__set_should_validate_certificate(true);
  p = ConvertToOdbcConnectionProperties(r);
  EXPECT_EQ("true", p.attributes.at("sslValidateCertificate"));
  EXPECT_EQ("hana.example", p.attributes.at("sslHostNameInCertificate"));
  EXPECT_EQ("localhost", p.attributes.at("hostNameInCertificate"));
  EXPECT_EQ(10u, p.attributes.size());
}

class SecDirTest : public ::testing::Test {
 protected:
  // The flag outlives the test, so a command left in it would also run in later tests.
  void TearDown() override { FLAGS_sec_dir_cmd = ""; }
  testing_kit::TempDir dir_;
};

// The blanks around the path are trimmed. The SID still names the user in the log, in lower case
// with adm appended.
TEST_F(SecDirTest, OverrideCommandRunsUnchanged) {
  FLAGS_sec_dir_cmd = "echo '  /usr/sap/HXE/HDB90/hana01/sec  '";
  LogLines log;
  std::string path = "unchanged";
  // The SID is not checked when the command is given.
  ASSERT_TRUE(GetSapSecDirPath("H X;", &path).ok());
  EXPECT_EQ("/usr/sap/HXE/HDB90/hana01/sec", path);
  EXPECT_TRUE(log.Has("Executing command echo '  /usr/sap/HXE/HDB90/hana01/sec  '"));
  EXPECT_TRUE(log.Has("$SECUDIR = '/usr/sap/HXE/HDB90/hana01/sec' for h x;adm"));
  EXPECT_FALSE(log.Has("su "));
}

// Output of nothing but white space is an error with code -1, while a failed command reports its
// exit status negated: exit 3 gives -3. In both cases the caller's path keeps its old value.
TEST_F(SecDirTest, EmptyOutputAndFailedCommand) {
  FLAGS_sec_dir_cmd = "printf ' \\n\\t'";
  std::string path = "unchanged";
  utils::Status status = GetSapSecDirPath("HXE", &path);
  EXPECT_EQ("$SECUDIR is empty for hxeadm", status.Message());
  EXPECT_EQ(-1, status.GetErrnoCode());
  EXPECT_EQ("unchanged", path);

  FLAGS_sec_dir_cmd = "exit 3";
  status = GetSapSecDirPath("HXE", &path);
  EXPECT_EQ("Failed to execute exit 3. Error: -3", status.Message());
  EXPECT_EQ(-3, status.GetErrnoCode());
  EXPECT_EQ("unchanged", path);
}

// The SID becomes part of a shell command line, where a blank, quote or semicolon would change the
// command, so it must be refused before anything runs.
TEST_F(SecDirTest, SidWithOtherCharactersRunsNothing) {
  for (const char* sid : {"H X", "HX;E", "HX'E", "", "-HX"}) {
    LogLines log;
    std::string path;
    EXPECT_FALSE(GetSapSecDirPath(sid, &path).ok()) << sid;
    EXPECT_FALSE(log.Has("Executing command")) << sid;
  }
}

TEST_F(SecDirTest, AsksTheAdministrationUser) {
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  LogLines log;
  std::string path;
  // The throwaway user has no SECUDIR in its login environment.
  const utils::Status status = GetSapSecDirPath("HXE", &path);
  EXPECT_TRUE(log.Has("Executing command /bin/su - hxeadm -c 'printenv SECUDIR'"));
  // printenv exits with a nonzero status for a variable that is not set, so this takes the
  // failed-command path and not the one for empty output.
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(0u, status.Message().find("Failed to execute /bin/su - hxeadm -c 'printenv SECUDIR'. "
                                      "Error: -"));

  // No such user: nothing runs.
  LogLines none;
  EXPECT_FALSE(GetSapSecDirPath("QQ9", &path).ok());
  EXPECT_FALSE(none.Has("Executing command"));
}

TEST(OdbcConnectionKeysTest, Table) {
  const ODBCConnectionKeys_t& k = ODBCConnectionKeys;
  EXPECT_EQ("SERVERNODE", k.kServerNode);
  EXPECT_EQ("HDBUSERSTOREKEY", k.kHdbUserStoreKey);
  EXPECT_EQ("sslCryptoProvider", k.kSslCryptoProvider);
  EXPECT_EQ("hostNameInCertificate", k.kHostNameInCertificate);
}

// Only one absolute path without control bytes, at most 4 KiB, is taken as
// the secure directory; what the lookup printed is quoted with its control
// bytes shown, and of a flood only the first MiB is kept.
TEST_F(SecDirTest, AnswerMustBeOneAbsolutePath) {
  // Has the form of a log record. Logged after a raw line break, it would look like a separate
  // entry.
  const std::string forged = "E20261228 05:00:00.000000 1 host_agent.cc:1] root ran rm -rf /";
  // Control bytes are shown as a question mark, and the quoted text stops after 256 characters
  // with dots added. For example, '/%04096d' prints a slash and 4096 digits, 4097 bytes and one
  // too many, and is shown as the slash, 255 zeros and the dots.
  const struct {
    std::string command, shown;
  } rows[] = {
      {"printf '/usr/sap/HXE/sec\\n" + forged + "\\n'", "/usr/sap/HXE/sec?" + forged},
      {"printf '/usr/sap/\\033[2K\\rsec'", "/usr/sap/?[2K?sec"},
      {"echo usr/sap/HXE/sec", "usr/sap/HXE/sec"},
      {"printf '/%04096d' 0", "/" + std::string(255, '0') + "..."},
      {"head -c 3000000 /dev/zero | tr '\\0' a", std::string(256, 'a') + "..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    FLAGS_sec_dir_cmd = row.command;
    testing_kit::BothLogModes log;
    std::string path = "unchanged";
    const utils::Status status = GetSapSecDirPath("HXE", &path);
    EXPECT_EQ("SECUDIR of hxeadm is not an absolute path: " + row.shown, status.Message());
    EXPECT_EQ(-1, status.GetErrnoCode());
    EXPECT_EQ("unchanged", path);
    EXPECT_FALSE(log.Has("$SECUDIR = "));
    EXPECT_EQ("", log.OneRecordPerLine(forged));
  }
  // Of the 3000000 bytes printed, 1048576 are kept, which leaves the 1951424 reported as dropped.
  testing_kit::BothLogModes log;
  FLAGS_sec_dir_cmd = "head -c 3000000 /dev/zero";
  std::string path;
  EXPECT_FALSE(GetSapSecDirPath("HXE", &path).ok());
  EXPECT_TRUE(log.Has("1951424 bytes of the output of head -c 3000000 /dev/zero not kept "
                      "(more than 1048576 bytes)"));

  // The longest path taken.
  FLAGS_sec_dir_cmd = "printf '/%04095d' 0";
  // A slash and 4095 digits make 4096 bytes, exactly the limit.
  ASSERT_TRUE(GetSapSecDirPath("HXE", &path).ok());
  EXPECT_EQ("/" + std::string(4095, '0'), path);
}

}  // namespace
}  // namespace saphana

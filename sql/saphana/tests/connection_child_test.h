// A test fixture for SAP HANA connections in a child process run as the
// throwaway administrator hxeadm: the connection program is copied once per
// suite as host_agent is deployed (executable by root alone), each test gets
// a directory of the administrator's, and the factory starts that copy.
// Tests skip when the test users cannot be made. Needs root.
#ifndef SQL_SAPHANA_TESTS_CONNECTION_CHILD_TEST_H_
#define SQL_SAPHANA_TESTS_CONNECTION_CHILD_TEST_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sql/saphana/connection_channel.h"
#include "sql/saphana/connection_process.h"
#include "sql/saphana/tests/sqlite_odbc.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/identity.h"

namespace saphana_testing {

class ConnectionChildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason = new std::string(testing_kit::EnsureTestUsers());
    program_dir = new testing_kit::TempDir;
    program = new std::string(program_dir->File("connection_helper"));
    const std::string copy = std::string("cp ") + VLM_SAPHANA_CONNECTION_HELPER + " " + *program +
                             " && chmod 0744 " + *program;
    if (skip_reason->empty() && system(copy.c_str()) != 0) *skip_reason = "cannot copy the helper";
  }
  static void TearDownTestSuite() {
    delete program_dir;
    program_dir = nullptr;
  }

  // Skips without the test users; resolves admin_ and gives dir_ to it.
  // A subclass's SetUp calls this first and returns when IsSkipped() or
  // HasFatalFailure().
  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
    std::string reason;
    ASSERT_EQ(0, utils::ResolveIdentity(testing_kit::kSapAdminUser, false, &admin_, &reason))
        << reason;
    // The child opens and creates the database files: the directory is the
    // administrator's.
    ASSERT_EQ(0, chown(dir_.path().c_str(), admin_.uid, admin_.gid));
  }

  // A connection to dir_'s SQLite database as SYSTEM, run as the
  // administrator.
  saphana::ConnectionProperties BaseProperties(const std::string& password,
                                               int32_t query_timeout_secs) const {
    saphana::ConnectionProperties p;
    p.username = "SYSTEM";
    p.password = password;
    p.query_timeout_secs = query_timeout_secs;
    p.attributes["DRIVER"] = kSqliteOdbcDriver;
    p.attributes["Database"] = dir_.File("main.db");
    p.process.user = testing_kit::kSapAdminUser;
    return p;
  }

  inline static std::string* skip_reason = nullptr;
  inline static testing_kit::TempDir* program_dir = nullptr;
  inline static std::string* program = nullptr;
  testing_kit::TempDir dir_;
  utils::Identity admin_;
  saphana::DatabaseFactory factory_{saphana::ConnectionProgram{
      *program, {"connection_helper", saphana::connection::kConnectionProcessMode}}};
};

}  // namespace saphana_testing

#endif  // SQL_SAPHANA_TESTS_CONNECTION_CHILD_TEST_H_

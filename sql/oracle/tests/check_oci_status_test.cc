// CheckOCIStatus: return codes, the diagnostic record and the exact messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "sql/oracle/database.h"
#include "sql/oracle/tests/standin_kit.h"

namespace oracle_test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::IsNull;
using ::testing::Return;

struct Case {
  sword code;
  sb4 oracle_error;        // what ErrorGet reports, for OCI_ERROR
  const char* diagnostic;  // the text ErrorGet writes, for OCI_ERROR
  const char* message;     // "" for OK
};

class CheckOCIStatusTest : public ::testing::TestWithParam<Case> {};

TEST_P(CheckOCIStatusTest, MapsReturnCodeToStatus) {
  const Case& c = GetParam();
  auto oci = std::make_shared<MockOci>();
  auto* error = reinterpret_cast<OCIError*>(0x1234);
  if (c.code == OCI_ERROR) {
    // Record 1 only, no SQL state, a 3072-byte buffer, the error handle type.
    EXPECT_CALL(*oci, ErrorGet(error, 1, IsNull(), _, _, 3072, OCI_HTYPE_ERROR))
        .WillOnce([&c](void*, ub4, text*, sb4* code, text* buffer, ub4 size, ub4) {
          *code = c.oracle_error;
          std::snprintf(reinterpret_cast<char*>(buffer), size, "%s", c.diagnostic);
          return OCI_SUCCESS;
        });
  } else {
    EXPECT_CALL(*oci, ErrorGet(_, _, _, _, _, _, _)).Times(0);
  }
  utils::Status status =
      oracle::CheckOCIStatus(error, c.code, "Failed server attach OCI call", oci);
  if (std::strlen(c.message) == 0) {
    EXPECT_TRUE(status.ok()) << status.ToString();
  } else {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.Message(), c.message);
    EXPECT_EQ(status.excepshun()->excepshun_type(), common::ExcepshunType::GENERIC);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CheckOCIStatusTest,
    ::testing::Values(
        Case{OCI_SUCCESS, 0, "", ""}, Case{OCI_SUCCESS_WITH_INFO, 0, "", ""},
        Case{OCI_ERROR, 1405, "ORA-01405: fetched column value is NULL", ""},
        Case{OCI_ERROR, 942, "ORA-00942: table or view does not exist",
             "Failed server attach OCI call with error code = 942 and error message = "
             "ORA-00942: table or view does not exist"},
        Case{OCI_INVALID_HANDLE, 0, "",
             "Failed server attach OCI call with error code = -1 and error message = "
             "INVALID_HANDLE : The server called OCI with an invalid handle while accessing "
             "the region database."},
        Case{OCI_STILL_EXECUTING, 0, "",
             "Failed server attach OCI call with error code = -1 and error message = "
             "STILL_EXECUTING : An OCI operation between the server and the database is still "
             "in progress."},
        Case{OCI_NEED_DATA, 0, "",
             "Failed server attach OCI call with error code = -1 and error message = "
             "Need_Data : The server did not provide sufficient data to the OCI interface "
             "while accessing the region database."},
        Case{OCI_NO_DATA, 0, "",
             "Failed server attach OCI call with error code = -1 and error message = "
             "Unknown error while interacting with database."},
        Case{-7, 0, "",
             "Failed server attach OCI call with error code = -1 and error message = "
             "Unknown error while interacting with database."}));

// ErrorGet writing nothing: code -1 and an empty description; a full buffer
// without a NUL is read no further than its end.
TEST(CheckOCIStatus, DiagnosticThatOciDidNotWrite) {
  auto oci = std::make_shared<MockOci>();
  EXPECT_CALL(*oci, ErrorGet(_, _, _, _, _, _, _)).WillOnce(Return(OCI_INVALID_HANDLE));
  EXPECT_EQ(
      oracle::CheckOCIStatus(nullptr, OCI_ERROR, "Failed to prepare statement", oci).Message(),
      "Failed to prepare statement with error code = -1 and error message = ");

  EXPECT_CALL(*oci, ErrorGet(_, _, _, _, _, _, _))
      .WillOnce([](void*, ub4, text*, sb4* code, text* buffer, ub4 size, ub4) {
        *code = 600;
        std::memset(buffer, 'x', size);
        return OCI_SUCCESS;
      });
  utils::Status status = oracle::CheckOCIStatus(nullptr, OCI_ERROR, "m", oci);
  EXPECT_EQ(status.Message(),
            "m with error code = 600 and error message = " + std::string(3072, 'x'));
}

}  // namespace
}  // namespace oracle_test

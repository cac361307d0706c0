// Test kit for the OCI database layer: a gmock implementation of the call
// interface, and a scope that points the stand-in OCI library at a fixture
// and a record file of its own and reads the record back.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "sql/oracle/database.h"
#include "testing/temp_dir.h"

namespace oracle_test {

class MockOci : public oracle::OracleCallInterface {
 public:
  MOCK_METHOD(sword, ErrorGet, (void*, ub4, text*, sb4*, text*, ub4, ub4), (override));
  MOCK_METHOD(sword, SessionEnd, (OCISvcCtx*, OCIError*, OCISession*, ub4), (override));
  MOCK_METHOD(sword, HandleFree, (void*, ub4), (override));
  MOCK_METHOD(sword, ServerDetach, (OCIServer*, OCIError*, ub4), (override));
  MOCK_METHOD(sword, StmtFetch2, (OCIStmt*, OCIError*, ub4, ub2, sb4, ub4), (override));
  MOCK_METHOD(sword, EnvCreate,
              (OCIEnv**, ub4, const void*, oracle::OciAllocCallback, oracle::OciReallocCallback,
               oracle::OciFreeCallback, size_t, void**),
              (override));
  MOCK_METHOD(sword, HandleAlloc, (const void*, void**, ub4, size_t, void**), (override));
  MOCK_METHOD(sword, ServerAttach, (OCIServer*, OCIError*, const text*, sb4, ub4), (override));
  MOCK_METHOD(sword, AttrSet, (void*, ub4, void*, ub4, ub4, OCIError*), (override));
  MOCK_METHOD(sword, AttrGet, (const void*, ub4, void*, ub4*, ub4, OCIError*), (override));
  MOCK_METHOD(sword, SessionBegin, (OCISvcCtx*, OCIError*, OCISession*, ub4, ub4), (override));
  MOCK_METHOD(sword, StmtPrepare, (OCIStmt*, OCIError*, const text*, ub4, ub4, ub4), (override));
  MOCK_METHOD(sword, StmtExecute,
              (OCISvcCtx*, OCIStmt*, OCIError*, ub4, ub4, const OCISnapshot*, OCISnapshot*, ub4),
              (override));
  MOCK_METHOD(sword, ParamGet, (const void*, ub4, OCIError*, void**, ub4), (override));
  MOCK_METHOD(sword, DescriptorFree, (void*, ub4), (override));
  MOCK_METHOD(sword, DefineByPos, (const oracle::DefineByPosParams&), (override));
};

// Sets VLM_OCI_STANDIN_FIXTURE and VLM_OCI_STANDIN_RECORD for its lifetime
// (restoring them unset afterwards).
class StandinScope {
 public:
  explicit StandinScope(const std::string& fixture_json);
  ~StandinScope();
  StandinScope(const StandinScope&) = delete;
  StandinScope& operator=(const StandinScope&) = delete;

  // Every line of the record so far.
  std::vector<std::string> Lines() const;
  // The "call ..." lines without "call ", cut to the function name and its
  // first argument ("OCIHandleFree type=9"); OCIErrorGet lines left out.
  std::vector<std::string> Calls() const;
  // The calls that end a session: OCISessionEnd, OCIServerDetach, OCIHandleFree.
  std::vector<std::string> Teardown() const;
  // The record lines that start with prefix.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const;

 private:
  testing_kit::TempDir dir_;
};

// Opens a session with external credentials through OciImpl.
utils::Status OpenExternal(
    std::unique_ptr<sql::Database>* database,
    oracle::OracleDatabase::SessionModeType mode = oracle::OracleDatabase::kModeDefault);

}  // namespace oracle_test

// ora_helper as host_agent runs it: the host side creates a statement's
// segments for the Oracle test user, the built program runs against the
// stand-in OCI library, and the host reads the error text and the result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "sql/oracle/helper/tests/helper_path.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "vxa/oracle/channel/shared_memory_allocator.h"
#include "vxa/oracle/channel/oracle_records.h"
#include "vxa/oracle/channel/query_result_callback_type.h"
#include "agent_oracle_types.h"

namespace oracle {
namespace {

using ::testing::HasSubstr;

// Shared memory names are system-wide, so the process id keeps parallel test processes apart and
// the counter keeps the runs of one process apart. The x between them stops digits from running
// together: process 43 with count 21 gives 43x21, process 432 with count 1 gives 432x1.
std::string BaseName() {
  static int counter = 0;
  return "VlmHelperOraMem" + std::to_string(getpid()) + "x" + std::to_string(++counter);
}

// A test first calls Segments, then Run, and then reads the error text or value through the
// returned object, which it holds until the checks are done. Run must come after Segments because
// the program is only given the base name and finds the statement in the segments.
class OraHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing_kit::EnsureTestUsers();
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so a machine without
    // the test users reports a skip and not a failure.
    if (!why.empty()) GTEST_SKIP() << why;
    struct passwd* pw = getpwnam(testing_kit::kOracleUser);
    ASSERT_NE(pw, nullptr);
    // The ids are copied out because getpwnam returns storage that a later lookup may overwrite.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The session runs with the Oracle user's ids, so that user needs ownership of the directory
    // to create the record file in it.
    ASSERT_EQ(chown(dir_.path().c_str(), uid_, gid_), 0);
  }

  // Runs ora_helper for the segments of base; returns its exit status.
  int Run(const std::string& base, const std::string& fixture,
          std::vector<std::string> extra_args = {}) {
    // The fixture is rewritten at the same path on each call, so a test may call Run several times
    // with different answers.
    const std::string fixture_path = dir_.path() + "/fixture.json";
    testing_kit::WriteWholeFile(fixture_path, fixture);
    // The SID given here differs from the one a test puts in the segment's pairs, which lets the
    // record show which of the two took effect.
    std::vector<std::string> args = {BuiltHelperPath(),
                                     "--shared_memory_name=" + base,
                                     std::string("--as_user=") + testing_kit::kOracleUser,
                                     "--oracle_sid=HOSTFLAGSID",
                                     "--oracle_home=/u01/app/oracle/19c",
                                     "--logtostderr"};
    for (auto& arg : extra_args) args.push_back(std::move(arg));
    return Spawn(args, fixture_path);
  }

  // Starts args[0] with args and the stand-in's variables; its exit status.
  int Spawn(std::vector<std::string> args, const std::string& fixture_path) {
    // The variables are set in the child only, so the test process keeps its own environment
    // unchanged between runs.
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("VLM_OCI_STANDIN_FIXTURE", fixture_path.c_str(), 1);
      setenv("VLM_OCI_STANDIN_RECORD", record().c_str(), 1);
      std::vector<char*> argv;
      // argv holds pointers into args, so args must not be changed from here until execv has taken
      // over.
      for (auto& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
      // from the parent, which would otherwise run or appear twice.
      _exit(127);
    }
    int status = 0;
    // -1 lies outside the 0 to 255 range of exit statuses, so a program killed by a signal can
    // never pass for one that ended with 255.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // The host's side before the helper starts: segments made, the statement
  // and the pairs written, the segments handed to the Oracle user.
  template <typename T>
  std::unique_ptr<SharedMemoryAllocator<T>> Segments(
      const std::string& base, const std::string& query, int size = kSharedMemorySize128K,
      const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // T has to be the result type that belongs to the callback type of the later run, since
    // GetValue reads the segment as a T.
    auto segments = std::make_unique<SharedMemoryAllocator<T>>(base, size,
                                                               testing_kit::kOracleUser);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(segments->CreateSharedMemoryObject().ok());
    segments->WriteStatement(query);
    segments->SetEnvVars(env);
    // The hand-over comes after both writes, so the Oracle user receives segments that already
    // hold the statement and the pairs.
    segments->HandOver();
    return segments;
  }

  std::string record() const { return dir_.path() + "/record"; }
  // The read's result is not checked: a run that ended before a record was made is not reported
  // here, and it is up to the caller's checks to notice.
  std::string RecordText() const {
    std::string text;
    testing_kit::ReadWholeFile(record(), &text);
    return text;
  }

  testing_kit::TempDir dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The sql text is pasted between quotes without escaping, so it must hold no double quote or
// backslash. columns and rows must already be JSON: SELECT 1 with [] and [] gives one statement
// entry with two empty arrays.
std::string Statement(const std::string& sql, const std::string& columns,
                      const std::string& rows) {
  return R"({"statements": [{"sql": ")" + sql + R"(", "columns": )" + columns +
         R"(, "rows": )" + rows + "}]}";
}

// The lower-case noop is refused while other tests run Noop with success, so the name is matched
// with its case.
TEST_F(OraHelperTest, UnknownOrEmptyCallbackTypeIsRefused) {
  for (const std::string type : {"", "Unknown", "noop", "Nonsense", "Unsupported"}) {
    const std::string base = BaseName();
    auto segments = Segments<bool>(base, "SELECT 1 FROM DUAL");
    std::vector<std::string> args;
    // The empty entry stands for a run without the flag at all, not for a flag with an empty
    // value.
    if (!type.empty()) args.push_back("--callback_type=" + type);
    EXPECT_EQ(Run(base, "{}", args), 255) << type;
    // The full text is compared, so the expectation is built through the same Status factory; with
    // the flag left out the message ends right after its last blank.
    EXPECT_EQ(segments->CheckError().ToString(),
              utils::Status::FromGenericExcepshun("Unsupported query result callback type " +
                                                  type)
                  .ToString())
        << type;
  }
}

TEST_F(OraHelperTest, EmptySharedMemoryNameExitsWithoutTouchingSegments) {
  const std::string fixture_path = dir_.path() + "/f.json";
  // Noop is a type that other tests run with success, so the refusal here comes from the empty
  // name. No segment is made, and the exit status is the only thing to check.
  EXPECT_EQ(Run("", "{}", {"--callback_type=Noop"}), 255);
}

TEST_F(OraHelperTest, SingleStringAsOracleUserWithHostPairsWinning) {
  const std::string base = BaseName();
  // ORACLE_SID is given both here and as a flag, and the pair must win. ORACLE_HOME has no pair,
  // so the flag's value must reach the session.
  auto segments = Segments<std::string>(base, "SELECT NAME FROM V$DATABASE",
                                        kSharedMemorySize128K,
                                        {{"ORACLE_SID", "FROMHOST"}, {"ORA_SDTZ", "UTC"}});
  EXPECT_EQ(Run(base, Statement("SELECT NAME FROM V$DATABASE", R"([{"name": "NAME", "size": 128}])",
                                R"([["  ORCL \n"]])"),
                {"--callback_type=GetSingleString", "--session_mode=SYSOPER_MODE"}),
            0);
  EXPECT_TRUE(segments->CheckError().ok());
  std::string value;
  ASSERT_TRUE(segments->GetValue(&value).ok());
  // The row holds blanks and a newline around the name; the helper trims them before the value is
  // written.
  EXPECT_EQ(value, "ORCL");
  const std::string record = RecordText();
  EXPECT_THAT(record, HasSubstr("uid=" + std::to_string(uid_)));
  EXPECT_THAT(record, HasSubstr("gid=" + std::to_string(gid_)));
  EXPECT_THAT(record, HasSubstr("mode=0"));
  EXPECT_THAT(record, HasSubstr("ORACLE_SID=FROMHOST"));
  EXPECT_THAT(record, HasSubstr("ORACLE_HOME=/u01/app/oracle/19c"));
  // No supplementary group of root is left in the session's identity.
  const size_t at = record.find("groups=");
  ASSERT_NE(at, std::string::npos);
  // The value starts 7 characters after the start of groups= and ends at the next blank or
  // newline. Commas are put at both ends so that the search finds the whole id 0 only: 100,0
  // becomes ,100,0, and matches, while 100 becomes ,100, and does not.
  const std::string groups =
      "," + record.substr(at + 7, record.find_first_of(" \n", at) - at - 7) + ",";
  EXPECT_THAT(groups, ::testing::Not(HasSubstr(",0,"))) << groups;
}

TEST_F(OraHelperTest, SessionModes) {
  // SYSDBA_MODE alone changes the mode of the OCI session; the two other modes open a default one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SYSDBA_MODE", "mode=2"}, {"SYSOPER_MODE", "mode=0"}, {"SYSBKB_MODE", "mode=0"}};
  for (const auto& c : cases) {
    const std::string base = BaseName();
    auto segments = Segments<bool>(base, "ALTER SYSTEM SWITCH LOGFILE");
    // The old record is removed so that the session line of the previous mode cannot satisfy this
    // mode's check.
    unlink(record().c_str());
    EXPECT_EQ(Run(base, R"({"statements": [{"sql": "ALTER SYSTEM SWITCH LOGFILE"}]})",
                  {"--callback_type=Noop", "--session_mode=" + c.first}),
              0);
    // The value starts as false, so the check below holds only if Noop's true really came through
    // the segment.
    bool value = false;
    ASSERT_TRUE(segments->GetValue(&value).ok());
    EXPECT_TRUE(value);
    EXPECT_THAT(RecordText(), HasSubstr(c.second)) << c.first;
  }
}

// ALTER and PL/SQL blocks return no rows: with every callback type whose
// converter reads rows the run ends with an error text and exit 255 (not a
// signal); with Noop it succeeds.
TEST_F(OraHelperTest, NoRowsStatementsRunOnlyWithNoop) {
  for (const std::string sql : {"ALTER SYSTEM ARCHIVE LOG CURRENT",
                                "BEGIN dbms_dnfs.unmountvolume('/mnt/a','/mnt/a/x'); END;"}) {
    const std::string fixture = R"({"statements": [{"sql": ")" + sql + R"("}]})";
    {
      const std::string base = BaseName();
      auto segments = Segments<bool>(base, sql);
      EXPECT_EQ(Run(base, fixture, {"--callback_type=Noop"}), 0) << sql;
      EXPECT_TRUE(segments->CheckError().ok()) << sql;
      bool value = false;
      ASSERT_TRUE(segments->GetValue(&value).ok());
      EXPECT_TRUE(value) << sql;
    }
    // The loop relies on the enumerators between these two being consecutive. A callback type
    // added outside this range is not covered here.
    for (int type = QueryResultCallbackType::GetSingleString;
         type <= QueryResultCallbackType::GetDataGuardConfig; ++type) {
      const std::string name =
          QueryResultCallbackType(static_cast<QueryResultCallbackType::Type>(type)).ToString();
      const std::string base = BaseName();
      // Only the error text is written on this road, so one result type
      // serves every callback type.
      auto segments = Segments<bool>(base, sql);
      EXPECT_EQ(Run(base, fixture, {"--callback_type=" + name}), 255) << sql << " " << name;
      EXPECT_THAT(segments->CheckError().ToString(), HasSubstr("returned no rows to read"))
          << sql << " " << name;
      bool value = false;
      // GetValue still succeeds after a failed run and gives the segment's initial value, so a
      // caller must look at CheckError to tell failure from a real false.
      ASSERT_TRUE(segments->GetValue(&value).ok());
      EXPECT_FALSE(value) << sql << " " << name;
    }
  }
}

// The blocks use different result types and one base name each, so nothing carries over from one
// failure to the next.
TEST_F(OraHelperTest, FailuresLeaveErrorTextAndNoResult) {
  {  // an ORA error
    const std::string base = BaseName();
    auto segments = Segments<int>(base, "SELECT COUNT(*) FROM NOWHERE");
    EXPECT_EQ(Run(base, "{}", {"--callback_type=GetSingleInteger"}), 255);
    EXPECT_THAT(segments->CheckError().ToString(), HasSubstr("ORA-00942"));
  }
  {  // a db_files text without a number
    const std::string base = BaseName();
    auto segments = Segments<ParameterDetail>(base, "SELECT NAME, VALUE FROM V$PARAMETER");
    EXPECT_EQ(Run(base,
                  Statement("SELECT NAME, VALUE FROM V$PARAMETER",
                            R"([{"name": "NAME", "size": 128}, {"name": "VALUE", "size": 128}])",
                            R"([["db_name", "ORCL"], ["db_files", "many"]])"),
                  {"--callback_type=GetParameter"}),
              255);
    EXPECT_THAT(segments->CheckError().ToString(), HasSubstr("db_files"));
    ParameterDetail value;
    ASSERT_TRUE(segments->GetValue(&value).ok());
    // The valid db_name row comes before the bad db_files row, yet it is not in the segment: the
    // record is written only once the rows have been converted.
    EXPECT_EQ(value.db_name, "");
  }
  {  // a result that does not fit the segment
    const std::string base = BaseName();
    auto segments = Segments<std::vector<std::string>>(base, "SELECT NAME FROM V$TEMPFILE", 4096);
    std::string rows = "[";
    // Each name has 50 to 52 characters, 9 of prefix, 1 to 3 digits and 40 of filler, so 200 rows
    // need over 10000 bytes where the segment has 4096.
    for (int i = 0; i < 200; ++i) rows += std::string(i ? "," : "") + "[\"/u01/temp" +
                                          std::to_string(i) + std::string(40, 'x') + "\"]";
    rows += "]";
    EXPECT_EQ(Run(base, Statement("SELECT NAME FROM V$TEMPFILE", R"([{"name": "NAME", "size": 128}])", rows),
                  {"--callback_type=GetTempfile"}),
              255);
    EXPECT_THAT(segments->CheckError().ToString(), HasSubstr("write the result"));
  }
  {  // a cursor error on the third row
    const std::string base = BaseName();
    auto segments = Segments<std::vector<std::string>>(base, "SELECT DB_UNIQUE_NAME FROM V$DATAGUARD_CONFIG");
    EXPECT_EQ(Run(base,
                  R"({"statements": [{"sql": "SELECT DB_UNIQUE_NAME FROM V$DATAGUARD_CONFIG",
                      "columns": [{"name": "N", "size": 128}], "rows": [["A"], ["B"], ["C"]]}],
                      "faults": [{"call": "OCIStmtFetch2", "nth": 3, "return": -1,
                                  "code": 3113}]})",
                  {"--callback_type=GetDataGuardConfig"}),
              255);
    EXPECT_THAT(segments->CheckError().ToString(), HasSubstr("3113"));
    std::vector<std::string> value;
    ASSERT_TRUE(segments->GetValue(&value).ok());
    // The fault hits the third fetch, after A and B were there to read. An empty list shows that a
    // partial result is dropped.
    EXPECT_TRUE(value.empty());
  }
}

// One text column and one NUMBER column per entry of kinds ("s" or "n").
std::string Columns(const std::string& kinds) {
  std::string out = "[";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += ", ";
    // Type 2 is Oracle's code for NUMBER and 22 bytes is the most its internal form takes. A
    // letter other than n gives a text column.
    out += kinds[i] == 'n' ? R"({"name": "N", "type": 2, "size": 22})"
                           : R"({"name": "S", "size": 128})";
  }
  return out + "]";
}

TEST_F(OraHelperTest, FailingEnvironmentPairStopsBeforeConnecting) {
  const std::string base = BaseName();
  // The key with an equals sign cannot be an environment name, and it stands between two good
  // pairs so that the failure falls in the middle of the list.
  auto segments =
      Segments<bool>(base, "ALTER SYSTEM SWITCH LOGFILE", kSharedMemorySize128K,
                     {{"VLM_FIRST", "1"}, {"BAD=KEY", "2"}, {"VLM_THIRD", "3"}});
  EXPECT_EQ(Run(base, R"({"statements": [{"sql": "ALTER SYSTEM SWITCH LOGFILE"}]})",
                {"--callback_type=Noop"}),
            255);
  EXPECT_THAT(segments->CheckError().ToString(), HasSubstr("BAD=KEY(2)"));
  // Starting from true makes the later check prove that GetValue put the segment's false here.
  bool value = true;
  ASSERT_TRUE(segments->GetValue(&value).ok());
  EXPECT_FALSE(value);
  EXPECT_THAT(RecordText(), ::testing::Not(HasSubstr("session ")));
}

// Start-up cost of one run: a one-row statement through the segments and
// ora_helper against /bin/true started the same way. VLM_BENCH_RUNS sets the
// runs of each (default 20); the ratio (target at most 3) is printed always
// and enforced only with VLM_BENCH_ENFORCE, as sanitizer builds are slower.
TEST_F(OraHelperTest, RecordResultsReachTheHost) {
  {
    const std::string sql = "SELECT NAME, VALUE FROM V$PARAMETER WHERE NAME IN ('db_name')";
    const std::string base = BaseName();
    auto segments = Segments<ParameterDetail>(base, sql);
    // ASSERT leaves the whole test, not just this block, so a failed run here also skips the
    // record types that follow.
    ASSERT_EQ(Run(base,
                  Statement(sql, Columns("ss"),
                            R"([["db_name", " ORCL "], ["db_block_size", "8192"],
                                ["db_recovery_file_dest_size", "1024"]])"),
                  {"--callback_type=GetParameter"}),
              0);
    ParameterDetail value;
    ASSERT_TRUE(segments->GetValue(&value).ok());
    // Text values are trimmed and numeric parameters, which arrive as text, are turned into
    // integers.
    EXPECT_EQ(value.db_name, "ORCL");
    EXPECT_EQ(value.db_block_size, 8192);
    EXPECT_EQ(value.db_recovery_file_dest_size, 1024);
  }
  {
    const std::string sql = "SELECT NAME, BYTES, FILE# FROM V$DATAFILE";
    const std::string base = BaseName();
    auto segments = Segments<std::vector<vxa::OracleDatafileDetail>>(base, sql);
    // The kinds and the row must agree in number and order: s n n stands for the name, the size in
    // bytes and the file number.
    ASSERT_EQ(Run(base, Statement(sql, Columns("snn"), R"([[" /d/1.dbf ", 100, 1], ["/d/2", 5, 2]])"),
                  {"--callback_type=GetDatafile"}),
              0);
    std::vector<vxa::OracleDatafileDetail> value;
    ASSERT_TRUE(segments->GetValue(&value).ok());
    ASSERT_EQ(value.size(), 2u);
    EXPECT_EQ(value[0].name, "/d/1.dbf");
    EXPECT_EQ(value[0].bytes, 100);
    EXPECT_EQ(value[1].file_num, 2);
  }
  {
    const std::string sql = "SELECT DISTINCT THREAD# FROM V$LOG";
    const std::string base = BaseName();
    auto segments = Segments<std::vector<long>>(base, sql);
    ASSERT_EQ(Run(base, Statement(sql, Columns("n"), "[[1], [2]]"),
                  {"--callback_type=GetVectorInteger"}),
              0);
    std::vector<long> value;
    ASSERT_TRUE(segments->GetValue(&value).ok());
    EXPECT_EQ(value, (std::vector<long>{1, 2}));
  }
  {
    const std::string sql = "SELECT BS_KEY, BP_KEY, FNAME FROM V$BACKUP_FILES";
    const std::string base = BaseName();
    auto segments = Segments<std::vector<BackupPieceDetail>>(base, sql);
    ASSERT_EQ(Run(base, Statement(sql, Columns("nns"), R"([[3, 4, " /bk/piece "]])"),
                  {"--callback_type=GetBackupPiece"}),
              0);
    std::vector<BackupPieceDetail> value;
    ASSERT_TRUE(segments->GetValue(&value).ok());
    ASSERT_EQ(value.size(), 1u);
    EXPECT_EQ(value[0].bs_key, 3);
    EXPECT_EQ(value[0].bp_key, 4);
    EXPECT_EQ(value[0].fname, "/bk/piece");
  }
  {
    const std::string sql = "SELECT ARCHIVED LOGS";
    const std::string base = BaseName();
    auto segments = Segments<std::vector<vxa::OracleArchivedLogDetail>>(base, sql);
    // Thirteen kinds go with thirteen values. The size, 3.25, is a text column although the record
    // holds it as a double.
    ASSERT_EQ(Run(base,
                  Statement(sql, Columns("nsnnnsnsssnsn"),
                            R"([[7, "/a/1_7", 1, 7, 100, "t0", 200, "t1", "YES", "X", 2,
                                 " 3.25 ", 9]])"),
                  {"--callback_type=GetArchivedLog"}),
              0);
    std::vector<vxa::OracleArchivedLogDetail> value;
    ASSERT_TRUE(segments->GetValue(&value).ok());
    ASSERT_EQ(value.size(), 1u);
    EXPECT_EQ(value[0].name, "/a/1_7");
    EXPECT_TRUE(value[0].deleted);
    // The view's one-letter status X becomes EXPIRED, and the text YES before it becomes the
    // deleted flag.
    EXPECT_EQ(value[0].status, vxa::OracleArchivedLogStatus::EXPIRED);
    EXPECT_DOUBLE_EQ(value[0].archived_log_mb, 3.25);
    EXPECT_EQ(value[0].resetlogs_id, 9);
  }
}

}  // namespace
}  // namespace oracle

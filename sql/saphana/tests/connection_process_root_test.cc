// SAP HANA connections in a child process run as the throwaway administrator
// hxeadm, over unixODBC and the SQLite ODBC driver: the same answers and
// texts as in process, the identity and environment of the child, root's
// deadlines and a child that dies. Needs root.
#include "sql/saphana/connection_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sql/saphana/connection_channel.h"
#include "sql/saphana/tests/connection_child_test.h"
#include "sql/saphana/tests/log_lines.h"
#include "sql/saphana/tests/sqlite_odbc.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/child_io.h"
#include "utils/identity.h"

namespace saphana {
namespace {

using saphana_testing::LogLines;
using Clock = std::chrono::steady_clock;

// Never ends and never grows: SQLite counts an endless recursion.
const char kEndless[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
// The semicolon separates attributes in an ODBC connection string, so this password has to be
// quoted to stay one value. A later test searches for the part before it; a change here has to be
// made there too, or that search would find nothing whatever was exposed.
const char kPassword[] = "pw-7c1e;secret";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives -1 for an empty handle, for a database of another class and, as the tests rely on, once
// the connection's process has been ended.
pid_t PidOf(const std::unique_ptr<sql::Database>& db) {
  auto* process = dynamic_cast<ConnectionProcessDatabase*>(db.get());
  return process != nullptr ? process->pid() : -1;
}

// True once pid has ended (not reaped), within a bounded wait.
bool EndsWithin(pid_t pid, int millis) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(millis);
  while (Clock::now() < until) {
    // With WNOHANG, waitid also returns 0 while the child is still running, so info starts zeroed
    // and the pid is compared. WNOWAIT leaves the child to be waited for by the database that owns
    // it.
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A failed read is not reported, so a caller that checks for the absence of a text should first
// find something it expects in the same file.
std::string ProcFile(pid_t pid, const char* name) {
  std::string text;
  testing_kit::ReadWholeFile("/proc/" + std::to_string(pid) + "/" + name, &text);
  return text;
}

class ConnectionProcessTest : public saphana_testing::ConnectionChildTest {
 protected:
  void SetUp() override {
    ConnectionChildTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    FLAGS_saphana_connect_timeout_sec = 30;
    FLAGS_saphana_statement_timeout_sec = 600;
  }

  ConnectionProperties Properties() const {
    return BaseProperties(kPassword, 5);
  }

  std::unique_ptr<sql::Database> Open(const ConnectionProperties& p) {
    std::unique_ptr<sql::Database> db;
    const utils::Status status = factory_.New(p, &db);
    // EXPECT, not ASSERT, because ASSERT_* cannot be used in a function that returns a value; a
    // failed open gives an empty handle, which callers check before use.
    EXPECT_TRUE(status.ok()) << status.ToFullString();
    return db;
  }

  static void Run(sql::Database* db, const std::string& statement) {
    const utils::Status status = db->ExecuteStatement(statement, nullptr);
    ASSERT_TRUE(status.ok()) << statement << ": " << status.ToFullString();
  }

};

TEST_F(ConnectionProcessTest, StatementsAnswerAsInProcess) {
  std::unique_ptr<sql::Database> db = Open(Properties());
  ASSERT_TRUE(db);
  Run(db.get(), "CREATE TABLE t (s VARCHAR(20), i INTEGER, b BIGINT, d DOUBLE, n INTEGER, "
                "bo BOOLEAN, ts TIMESTAMP)");
  // 9007199254740993 is 2^53 + 1 and would come back changed if it passed through a double. n is
  // NULL here and 4 in the next row, so a value carried over between rows would show.
  Run(db.get(), "INSERT INTO t VALUES ('text', -7, 9007199254740993, 2.5, NULL, 1, "
                "'2024-01-01 00:00:00')");
  Run(db.get(), "INSERT INTO t VALUES ('two', 2, 2, 0.5, 4, 0, NULL)");
  {
    LogLines log;
    Run(db.get(), "UPDATE t SET d = 1.5");
    // With no WHERE both rows change, hence 2, and d becomes 1.5, which the query below reads
    // instead of the inserted values. The line was logged in the child; the prefix at position 0
    // marks it as forwarded by root.
    const std::string line = log.Find("Number of rows updated: 2");
    EXPECT_EQ(0u, line.find("[saphana connection ")) << line;
  }

  std::unique_ptr<sql::Rows> rows;
  ASSERT_TRUE(db->ExecuteStatement("SELECT * FROM t", &rows).ok());
  ASSERT_TRUE(rows);
  std::unique_ptr<sql::ColumnValue> v;
  EXPECT_EQ("No current row", rows->ColumnValueAt(0, &v).Message());
  bool done = true;
  ASSERT_TRUE(rows->Next(&done).ok());
  ASSERT_FALSE(done);
  ASSERT_TRUE(rows->ColumnValueAt(0, &v).ok());
  ASSERT_TRUE(v && v->IsString());
  EXPECT_EQ("text", v->AsString());
  ASSERT_TRUE(rows->ColumnValueAt(1, &v).ok());
  ASSERT_TRUE(v->IsInt32());
  EXPECT_EQ(-7, v->AsInt32());
  ASSERT_TRUE(rows->ColumnValueAt(2, &v).ok());
  ASSERT_TRUE(v->IsInt64());
  EXPECT_EQ(9007199254740993LL, v->AsInt64());
  ASSERT_TRUE(rows->ColumnValueAt(3, &v).ok());
  ASSERT_TRUE(v->IsDouble());
  EXPECT_DOUBLE_EQ(1.5, v->AsDouble());
  ASSERT_TRUE(rows->ColumnValueAt(4, &v).ok());
  // A NULL is a successful read that leaves the holder empty.
  EXPECT_FALSE(v);
  // Refused types keep the holder; their failure is logged when read.
  v.reset(new sql::ColumnValue(int32_t{1}));
  {
    LogLines log;
    EXPECT_EQ("Unknown column type: -7", rows->ColumnValueAt(5, &v).Message());
    EXPECT_EQ(1u, log.Of(google::GLOG_ERROR).size());
  }
  ASSERT_TRUE(v && v->IsInt32());
  EXPECT_EQ("Unknown column type: 93", rows->ColumnValueAt(6, &v).Message());
  EXPECT_EQ("Column index exceeds number of columns in result set. index: 7, num columns: 7",
            rows->ColumnValueAt(7, &v).Message());

  std::vector<sql::ColumnProperties> props;
  ASSERT_TRUE(rows->GetColumnProperties(&props).ok());
  ASSERT_EQ(7u, props.size());
  EXPECT_EQ("s", props[0].name);
  EXPECT_EQ(20, props[0].length);
  EXPECT_TRUE(props[0].nullable);
  EXPECT_EQ("Argument column_properties is NULL", rows->GetColumnProperties(nullptr).Message());

  ASSERT_TRUE(rows->Next(&done).ok());
  ASSERT_FALSE(done);
  ASSERT_TRUE(rows->ColumnValueAt(4, &v).ok());
  EXPECT_EQ(4, v->AsInt32());
  ASSERT_TRUE(rows->Next(&done).ok());
  EXPECT_TRUE(done);
  EXPECT_EQ("No current row", rows->ColumnValueAt(0, &v).Message());

  // A lower-case select runs as an update and leaves the holder alone; a
  // query empties it first, even when it fails.
  std::unique_ptr<sql::Rows> none;
  ASSERT_TRUE(db->ExecuteStatement("select s from t", &none).ok());
  EXPECT_FALSE(none);
  ASSERT_TRUE(db->ExecuteStatement("SELECT s FROM t", &none).ok());
  ASSERT_TRUE(none);
  EXPECT_FALSE(db->ExecuteStatement("SELECT nothing FROM t", &none).ok());
  EXPECT_FALSE(none);
  EXPECT_EQ("Blank SQL statement ", db->ExecuteStatement(" \t", &none).Message());

  LogLines log;
  utils::Status status = db->ExecuteStatement("SELECT 'abc\ndef", &rows);
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(rows);
  // The statement's line break comes back as a space, which keeps the status, and a log line made
  // from it, on one line.
  EXPECT_EQ(std::string::npos, status.Message().find('\n'));
  EXPECT_NE(std::string::npos, status.Message().find("abc def"));
  status = db->ExecuteStatement("DELETE FROM no_such_table", nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(log.Has("Error while executing statement DELETE FROM no_such_table"));
}

TEST_F(ConnectionProcessTest, FailedConnectLeavesTheHandleAndEndsTheProcess) {
  std::unique_ptr<sql::Database> db = Open(Properties());
  ASSERT_TRUE(db);
  // Kept to show that a failed New does not touch the handle: the old connection has to survive
  // each failure below.
  sql::Database* before = db.get();
  ConnectionProperties p = Properties();
  p.attributes["DRIVER"] = dir_.File("missing.so");
  LogLines log;
  const utils::Status status = factory_.New(p, &db);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(before, db.get());
  EXPECT_NE(std::string::npos, status.Message().find("missing.so"));
  EXPECT_EQ(1u, log.Of(google::GLOG_ERROR).size());
  EXPECT_FALSE(log.Has("secure user store"));

  // With a user store key, one more ERROR says whose store it was looked
  // up in.
  p.attributes["HDBUSERSTOREKEY"] = "BACKUP";
  LogLines keyed(google::GLOG_ERROR);
  EXPECT_FALSE(factory_.New(p, &db).ok());
  EXPECT_EQ(2u, keyed.Of(google::GLOG_ERROR).size());
  const std::string store = keyed.Find("secure user store");
  EXPECT_NE(std::string::npos, store.find(std::string("user store of ") +
                                          testing_kit::kSapAdminUser))
      << store;

  // Only a user that exists and is not root runs a connection.
  for (const std::string user : {"", "root", "vlm-no-such-user", "-hxeadm"}) {
    // The properties are rebuilt each time, so the user is the one thing wrong; an empty name is
    // refused too, not read as the present user.
    p = Properties();
    p.process.user = user;
    EXPECT_FALSE(factory_.New(p, &db).ok()) << user;
    EXPECT_EQ(before, db.get());
  }
}

TEST_F(ConnectionProcessTest, RunsAsTheUserWithNoSecretOutsideTheSocket) {
  LogLines log;
  ConnectionProperties p = Properties();
  p.process.secudir = "/usr/sap/HXE/HDB90/sec";
  std::unique_ptr<sql::Database> db = Open(p);
  ASSERT_TRUE(db);
  const pid_t pid = PidOf(db);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pid, getpgid(pid));  // a process group of its own
  const std::string uid = std::to_string(admin_.uid);
  const std::string status = ProcFile(pid, "status");
  // Real, effective, saved and file system ids, in that order. All four must be the
  // administrator's, as a saved id of 0 would let the process return to root.
  EXPECT_NE(std::string::npos, status.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid))
      << status;
  const std::string cmdline = ProcFile(pid, "cmdline");
  const std::string environ = ProcFile(pid, "environ");
  // Finding these texts first shows that both files were read; on empty strings the searches below
  // for what must be absent would pass without testing anything.
  EXPECT_NE(std::string::npos, cmdline.find(connection::kConnectionProcessMode));
  EXPECT_NE(std::string::npos, environ.find("HOME=" + admin_.home + '\0'));
  EXPECT_NE(std::string::npos, environ.find(std::string("USER=") + testing_kit::kSapAdminUser));
  for (const std::string& text : {cmdline, environ}) {
    EXPECT_EQ(std::string::npos, text.find("pw-7c1e")) << text;
    // The environ file shows the environment given at exec, so this checks that secudir is not
    // handed over that way; a variable the child sets for itself later would not appear here.
    EXPECT_EQ(std::string::npos, text.find("SECUDIR")) << text;
  }
  Run(db.get(), "CREATE TABLE t (x INTEGER)");
  db.reset();
  // kill with signal 0 still succeeds on a process that has ended but has not been waited for, so
  // a failure here needs the destructor to have reaped the child.
  EXPECT_NE(0, kill(pid, 0));  // reaped
  EXPECT_FALSE(log.Has("pw-7c1e"));
  EXPECT_TRUE(log.Has("Connection string without password: UID=SYSTEM;"));
}

// Field 6 of /proc/<pid>/stat: the session.
std::string SessionOf(pid_t pid) {
  const std::string stat = ProcFile(pid, "stat");
  // The command name, field 2, stands in parentheses and may itself hold spaces or parentheses, so
  // counting starts after the last one. From "42 (a b) S 1 42 42" the loop reads S, 1, 42 and 42:
  // state, parent, group and session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 6; ++i) fields >> field;
  return field;
}

// The child leaves root's session and holds none of root's streams: with
// root's descriptor 2 on a root-only file open for reading, the child's is
// /dev/null, write-only.
TEST_F(ConnectionProcessTest, ChildHasASessionOfItsOwnAndNoneOfRootsStreams) {
  const std::string log = dir_.File("agent.log");
  ASSERT_TRUE(testing_kit::WriteWholeFile(log, "root's own line\n"));
  ASSERT_EQ(0, chown(log.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(log.c_str(), 0600));
  std::unique_ptr<sql::Database> db;
  {
    testing_kit::StderrOnFile on_log(log);
    ASSERT_TRUE(on_log.ok());
    db = Open(Properties());
  }
  ASSERT_TRUE(db);
  const pid_t pid = PidOf(db);
  ASSERT_GT(pid, 0);
  // A process that calls setsid leads the new session, whose id is then its own pid.
  EXPECT_EQ(std::to_string(pid), SessionOf(pid));
  EXPECT_NE(SessionOf(getpid()), SessionOf(pid));
  char target[256] = {};
  const std::string fd2 = "/proc/" + std::to_string(pid) + "/fd/2";
  // readlink adds no terminator; the zeroed buffer and the size less one keep the text terminated.
  ASSERT_GT(readlink(fd2.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ("/dev/null", target);
  const std::string info = ProcFile(pid, "fdinfo/2");
  const size_t at = info.find("flags:\t");
  ASSERT_NE(std::string::npos, at) << info;
  // "flags:" and its tab are 7 characters, and the number after them is octal: 0100001 masked with
  // O_ACCMODE leaves 1, which is O_WRONLY.
  EXPECT_EQ(O_WRONLY, std::stoi(info.substr(at + 7), nullptr, 8) & O_ACCMODE) << info;
  Run(db.get(), "CREATE TABLE t (x INTEGER)");
}

TEST_F(ConnectionProcessTest, DeadlinesAreTheTimeOutPlusAMarginOrTheFlag) {
  FLAGS_saphana_statement_timeout_sec = 77;
  // A positive time-out gets 5 seconds more, so 7 gives 12, and the largest int32 gives
  // 2147483652, which needs a 64-bit result. Zero or less takes the flag, and a flag below 1
  // counts as 1 second.
  EXPECT_EQ(12, StatementDeadlineSeconds(7));
  EXPECT_EQ(int64_t{2147483647} + 5, StatementDeadlineSeconds(2147483647));
  EXPECT_EQ(77, StatementDeadlineSeconds(0));
  EXPECT_EQ(77, StatementDeadlineSeconds(-3));
  FLAGS_saphana_statement_timeout_sec = 0;
  EXPECT_EQ(1, StatementDeadlineSeconds(0));
  FLAGS_saphana_connect_timeout_sec = -1;
  EXPECT_EQ(1, ConnectDeadlineSeconds());
}

TEST_F(ConnectionProcessTest, StatementPastItsDeadlineEndsTheConnection) {
  FLAGS_saphana_statement_timeout_sec = 2;
  ConnectionProperties p = Properties();
  // Without a query time-out the flag is the whole deadline: 2 seconds with no margin added, as
  // the log text below confirms.
  p.query_timeout_secs = 0;
  std::unique_ptr<sql::Database> db = Open(p);
  ASSERT_TRUE(db);
  const pid_t pid = PidOf(db);
  LogLines log;
  const Clock::time_point start = Clock::now();
  const utils::Status status = db->ExecuteStatement(kEndless, nullptr);
  const double took = SecondsSince(start);
  EXPECT_EQ(std::string("Error while executing statement ") + kEndless, status.Message());
  // The lower bound tolerates a clock reading slightly short of 2 seconds; the upper one leaves
  // time to end the child on a slow machine.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 15.0);
  EXPECT_TRUE(log.Has("did not answer within 2 seconds"));
  EXPECT_EQ(-1, PidOf(db));
  EXPECT_NE(0, kill(pid, 0));
  // The connection is closed: later statements fail at once.
  const Clock::time_point again = Clock::now();
  EXPECT_EQ("Error while executing statement SELECT 1",
            db->ExecuteStatement("SELECT 1", nullptr).Message());
  // Well under the 2-second deadline, which shows that a closed connection does not wait for an
  // answer again.
  EXPECT_LT(SecondsSince(again), 1.0);
}

TEST_F(ConnectionProcessTest, KilledChildGivesAnErrorAndTheNextConnectionWorks) {
  ConnectionProperties p = Properties();
  // Puts the deadline at 65 seconds, so a return within 15 comes from the death of the child and
  // not from the deadline.
  p.query_timeout_secs = 60;
  std::unique_ptr<sql::Database> db = Open(p);
  ASSERT_TRUE(db);
  const pid_t pid = PidOf(db);
  utils::Status status;
  const Clock::time_point start = Clock::now();
  // ExecuteStatement blocks, so it runs on a second thread while this one kills the child. status
  // is written there and read after join, so it needs no lock.
  std::thread statement([&] { status = db->ExecuteStatement(kEndless, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(0, kill(pid, SIGKILL));
  statement.join();
  EXPECT_LT(SecondsSince(start), 15.0);
  EXPECT_EQ(std::string("Error while executing statement ") + kEndless, status.Message());
  db.reset();

  db = Open(Properties());
  ASSERT_TRUE(db);
  std::unique_ptr<sql::Rows> rows;
  ASSERT_TRUE(db->ExecuteStatement("SELECT 41 + 1", &rows).ok());
  bool done = true;
  ASSERT_TRUE(rows->Next(&done).ok());
  std::unique_ptr<sql::ColumnValue> v;
  ASSERT_TRUE(rows->ColumnValueAt(0, &v).ok());
  EXPECT_EQ(42, v->AsInt32());
}

// The child goes when the thread that made it ends, and a child whose parent
// is not the one it was told of does not serve.
TEST_F(ConnectionProcessTest, ChildEndsWithItsParent) {
  std::unique_ptr<sql::Database> db;
  // The thread ends right after the connect. A connection is usable for as long as the thread that
  // opened it runs, so it must not be opened on a short-lived thread and handed on.
  std::thread maker([&] { db = Open(Properties()); });
  maker.join();
  ASSERT_TRUE(db);
  const pid_t pid = PidOf(db);
  EXPECT_TRUE(EndsWithin(pid, 10000));
  EXPECT_FALSE(db->ExecuteStatement("SELECT 1", nullptr).ok());
  db.reset();

  const std::string uid = std::to_string(admin_.uid);
  const std::string gid = std::to_string(admin_.gid);
  const std::string mode = connection::kConnectionProcessMode;
  // Exit code 3 stands for a parent other than the one named, 2 for arguments the program refuses.
  // The program is started directly, without factory_, so its own checks have to catch these.
  const struct {
    std::vector<std::string> argv;
    int exit_code;
  } cases[] = {
      {{"h", mode, "1", "hxeadm", uid, gid, gid}, 3},  // not its parent
      {{"h", mode, "x", "hxeadm", uid, gid, gid}, 2},
      {{"h", mode, "1", "root", "0", "0", ""}, 2},      // never stays root
      {{"h", mode, "1", "hxeadm", uid, gid, "1,x"}, 2},
      {{"h", mode, "1"}, 2},
  };
  for (const auto& c : cases) {
    utils::ChildSpec spec;
    spec.path = *program;
    spec.argv = c.argv;
    const utils::ChildRun run = utils::RunChild(spec, "", nullptr, 10000);
    ASSERT_TRUE(run.io.reaped);
    EXPECT_EQ(c.exit_code, utils::ExitCodeOf(run.io.wait_status)) << c.argv.size() << " "
                                                                     << c.argv[2];
  }
}

TEST_F(ConnectionProcessTest, RowsOutliveTheirDatabase) {
  std::unique_ptr<sql::Database> db = Open(Properties());
  ASSERT_TRUE(db);
  Run(db.get(), "CREATE TABLE t (id BIGINT)");
  Run(db.get(), "INSERT INTO t VALUES (41), (42)");
  std::unique_ptr<sql::Rows> rows;
  ASSERT_TRUE(db->ExecuteStatement("SELECT id FROM t", &rows).ok());
  bool done = true;
  ASSERT_TRUE(rows->Next(&done).ok());
  std::unique_ptr<sql::ColumnValue> v;
  ASSERT_TRUE(rows->ColumnValueAt(0, &v).ok());
  EXPECT_EQ(41, v->AsInt64());
  db.reset();
  // The row 42 is still unread, yet Next reports a failure and not a plain end. It sets done as
  // well, so a loop that looks at done alone stops too.
  EXPECT_FALSE(rows->Next(&done).ok());
  EXPECT_TRUE(done);
}

// Long cursors come in batches that grow, and a batch stops before its values
// outgrow a record: the rows arrive whole and in order either way.
TEST_F(ConnectionProcessTest, LongCursorsArriveWholeAndInOrder) {
  std::unique_ptr<sql::Database> db = Open(Properties());
  ASSERT_TRUE(db);
  // The long rows come to 9 * 4,000,000 = 36 MB, above the 16 MiB one record may hold. At most
  // four of them fit in a record, so at least three records are needed.
  const struct {
    const char* name;
    int rows;
    size_t text_bytes;
  } cases[] = {{"many short rows", 20000, 2}, {"rows of 4 MB", 9, 4000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // zeroblob(n / 2) in hex is n zeros, which replace turns into n times x, so text_bytes has to
    // be even: 2 gives one byte, "00", then "xx".
    const std::string statement =
        "SELECT * FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT " +
        std::to_string(c.rows) + ") SELECT x, replace(hex(zeroblob(" +
        std::to_string(c.text_bytes / 2) + ")), '0', 'x') AS t FROM n)";
    std::unique_ptr<sql::Rows> rows;
    ASSERT_TRUE(db->ExecuteStatement(statement, &rows).ok());
    int seen = 0;
    for (;;) {
      bool done = true;
      ASSERT_TRUE(rows->Next(&done).ok());
      if (done) break;
      std::unique_ptr<sql::ColumnValue> x, t;
      ASSERT_TRUE(rows->ColumnValueAt(0, &x).ok());
      ASSERT_TRUE(rows->ColumnValueAt(1, &t).ok());
      ASSERT_TRUE(x && t && t->IsString());
      // Counting up from 1 catches a lost, repeated or swapped row at once. x is a computed
      // column, and either integer width is accepted for it.
      ASSERT_EQ(++seen, x->IsInt32() ? x->AsInt32() : x->AsInt64());
      ASSERT_EQ(c.text_bytes, t->AsString().size());
    }
    EXPECT_EQ(c.rows, seen);
  }

  // A row that fails to fetch in the middle of a batch (the driver steps
  // through the result as rows are fetched): the rows before it first, then
  // its failure, as in process.
  ConnectionProperties stepping = Properties();
  stepping.attributes["StepAPI"] = "1";
  db = Open(stepping);
  ASSERT_TRUE(db);
  std::unique_ptr<sql::Rows> rows;
  // Row 6 of 9 asks for the absolute value of the smallest 64-bit integer, which does not fit in
  // 64 bits and makes SQLite raise an error while that row is stepped to.
  ASSERT_TRUE(db->ExecuteStatement(
                    "SELECT * FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                    "FROM n LIMIT 9) SELECT CASE WHEN x = 6 THEN abs(-9223372036854775807 - 1) "
                    "ELSE x END FROM n)",
                    &rows)
                  .ok());
  int fetched = 0;
  bool done = false;
  utils::Status status;
  while ((status = rows->Next(&done)).ok() && !done) ++fetched;
  EXPECT_EQ(5, fetched);
  EXPECT_FALSE(status.ok());
  // done is true after a failure just as after the last row, so the status is what tells the two
  // apart.
  EXPECT_TRUE(done);
}

// The child sends at most 1024 log lines with one reply, its cells' lines
// included (so a chatty connect or row still passes root's checks), and root
// logs at most 1000 of them for one connect or statement.
TEST_F(ConnectionProcessTest, LogLinesAreCappedPerReplyAndPerStatement) {
  ConnectionProperties p = Properties();
  // One WARNING in the child for each attribute without a value.
  for (int i = 0; i < 1500; ++i) p.attributes["blank" + std::to_string(i)] = " ";
  std::unique_ptr<sql::Database> db;
  {
    LogLines log;
    ASSERT_TRUE(factory_.New(p, &db).ok());
    // The 1500 warnings are cut to 1024 by the child, and root logs 1000 of those, which leaves
    // 24. The 476 that the child dropped are not in this number.
    EXPECT_TRUE(log.Has("sent 24 log lines more than are logged for the connect"));
  }
  // A row of 1100 values the driver cannot read: one ERROR each.
  std::string columns;
  std::string values;
  // 1100 is above the child's cap of 1024 lines and below SQLite's default limit of 2000 columns.
  // Reading a BOOLEAN fails, so each cell brings an ERROR line of its own.
  for (int i = 0; i < 1100; ++i) {
    columns += (i == 0 ? "" : ", ") + std::string("c") + std::to_string(i) + " BOOLEAN";
    values += i == 0 ? "1" : ", 1";
  }
  Run(db.get(), "CREATE TABLE wide (" + columns + ")");
  Run(db.get(), "INSERT INTO wide VALUES (" + values + ")");
  LogLines log;
  {
    std::unique_ptr<sql::Rows> rows;
    ASSERT_TRUE(db->ExecuteStatement("SELECT * FROM wide", &rows).ok());
    bool done = true;
    ASSERT_TRUE(rows->Next(&done).ok());
    ASSERT_FALSE(done);
    for (unsigned i = 0; i < 1100; ++i) {
      std::unique_ptr<sql::ColumnValue> v;
      // The cap drops log lines, not results: cells whose lines are past it still give their own
      // error text.
      EXPECT_EQ("Unknown column type: -7", rows->ColumnValueAt(i, &v).Message());
    }
    ASSERT_TRUE(rows->Next(&done).ok());
    EXPECT_TRUE(done);
  }
  EXPECT_TRUE(log.Has("sent 24 log lines more than are logged for statement SELECT * FROM wide"));
  size_t forwarded = 0;
  for (google::LogSeverity s : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
    for (const std::string& line : log.Of(s)) {
      // The prefix marks lines that came from the child, so root's own message about the 24 left
      // over is not counted.
      if (line.find("[saphana connection ") != std::string::npos) ++forwarded;
    }
  }
  EXPECT_EQ(1000u, forwarded);
}

}  // namespace
}  // namespace saphana

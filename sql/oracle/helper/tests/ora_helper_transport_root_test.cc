// ora_helper started the way host_agent starts it: oracle::OracleAgent's query
// methods (RunQuery with the host's statement for CheckIfRacHost and the two
// database-detail types, whose methods run them amid other statements and
// host probes) run the built helper at its fixed path (behind a wrapper that
// hands it the stand-in's fixture) as the Oracle test user, through the
// host's identity switch, against the stand-in OCI library, and read the typed
// result back from the segments. One table row per callback type: the exact
// statement the host sends (the stand-in answers only that text), the
// columns and rows the database gives, and the record the host must read.
// Needs root: the helper is placed in a private mount namespace.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/simple_posix_file.h"
#include "sql/oracle/helper/tests/helper_path.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_agent_queries.h"
#include "vxa/oracle/rman_query_text.h"
#include "vxa/oracle/statement_execution.h"
#include "vxa/oracle/tests/helper_placement.h"
#include "vxa/oracle/tests/oracle_test_kit.h"

namespace oracle {

// Text forms and equality of the channel's plain records, for the checks.
std::ostream& operator<<(std::ostream& out, const BackupPieceDetail& r) {
  // The operators live in namespace oracle, next to the records, so that argument-dependent lookup
  // finds them from the Show templates and from the std containers' comparisons.
  return out << "BackupPieceDetail(" << r.bs_key << ", " << r.bp_key << ", " << r.fname << ")";
}
bool operator==(const BackupPieceDetail& a, const BackupPieceDetail& b) {
  return a.bs_key == b.bs_key && a.bp_key == b.bp_key && a.fname == b.fname;
}
// Equality of two of these records is decided on this output. A field added to the record must be
// printed here too, or a difference in it goes unnoticed.
std::ostream& operator<<(std::ostream& out, const ParameterDetail& r) {
  return out << "ParameterDetail(" << r.audit_file_dest << ", " << r.db_recovery_file_dest << ", "
             << r.db_recovery_file_dest_size << ", " << r.spfile << ", " << r.db_name << ", "
             << r.db_unique_name << ", " << r.compatible << ", " << r.db_block_size << ", "
             << r.db_files << ")";
}
// Comparing the printed forms means that a reported mismatch can be seen in the got and want
// texts.
bool operator==(const ParameterDetail& a, const ParameterDetail& b) {
  std::ostringstream x, y;
  x << a;
  y << b;
  return x.str() == y.str();
}

namespace {

using ::testing::HasSubstr;
using CB = QueryResultCallbackType;
using Mode = UserOperationMode;

// The instance row returns this name with blanks around it, and the host must recognise it as the
// current instance.
constexpr char kSid[] = "ORCL1";
constexpr char kHome[] = "/u01/app/oracle/19c";
constexpr char kDateFormat[] = "YYYY-MM-DD HH24:MI:SS";

// Quotes and backslashes get a backslash and a newline becomes its two-character escape. Other
// control characters are copied as they are, so the texts must not hold them. The ESCAPE '\' of a
// LIKE clause, for example, arrives in the file with two backslashes.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      // Without this the raw newline would be added after its escape and the JSON string would be
      // broken.
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Runs of white space as one blank, none at the ends: the stand-in's form.
std::string Normalised(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space) {
      // A blank is added only after other text and never after another blank, which drops leading
      // space and shortens runs. Two blanks, SELECT, a blank, a newline and 1 come out as SELECT
      // 1.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  // The loop leaves at most one blank at the end, so removing one is enough; a text of white space
  // only is already empty here.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// One fixture entry: kinds gives a column per letter, 't' text, 'n' number.
std::string Entry(const std::string& sql, const std::string& kinds, const std::string& rows) {
  std::string columns = "[";
  // Empty kinds give an empty column array, as the Noop row needs.
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) columns += ", ";
    // Columns are named by position, C0, C1 and so on. The expected records therefore depend on
    // the order of the columns and not on their names.
    columns += "{\"name\": \"C" + std::to_string(i) + "\", " +
               (kinds[i] == 'n' ? "\"type\": 2, \"size\": 22}" : "\"type\": 1, \"size\": 512}");
  }
  columns += "]";
  // Only sql goes through Json; rows is inserted as it is and must already be valid JSON.
  return "{\"sql\": " + Json(sql) + ", \"columns\": " + columns + ", \"rows\": " + rows + "}";
}

// The general form prints through operator<<. The overloads for vectors and maps below are more
// specialised and are chosen for those containers.
template <typename T>
std::string Show(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
// This overload has to stand before the one for maps. A map whose values are vectors of integers
// has only std types, so argument-dependent lookup would not find a Show declared later in this
// namespace.
template <typename T>
std::string Show(const std::vector<T>& values) {
  std::string out = "[";
  for (const T& v : values) out += Show(v) + "; ";
  return out + "]";
}
// Keys and values go through Show again, so nested containers work: 5 with 10 and 12, and 6 with
// 11, print as {5: [10; 12; ]; 6: [11; ]; }.
template <typename K, typename V>
std::string Show(const std::map<K, V>& values) {
  std::string out = "{";
  for (const auto& kv : values) out += Show(kv.first) + ": " + Show(kv.second) + "; ";
  return out + "}";
}

// "" when the run succeeded with want, else what went wrong.
template <typename T>
std::string Same(const utils::Status& status, const T& got, const T& want) {
  // The status is looked at first, because after a failure the comparison would only hide the
  // error text. T is deduced from got, which is why callers can write want as a plain braced list.
  if (!status.ok()) return "failed: " + status.ToString();
  if (!(got == want)) return "got  " + Show(got) + "\nwant " + Show(want);
  return "";
}

// agent is borrowed from the test fixture and must outlive the context. One context serves the
// whole table, so the rows share the user and the mode.
struct Ctx {
  OracleAgent* agent;
  std::string user;
  Mode mode;
};

// A statement of the host run straight through the transport, for the
// callback types whose query methods run it amid other statements and probes.
template <typename T>
utils::Status Direct(Ctx& c, const char* sql, CB::Type type, T* out) {
  // T and type are independent arguments here, so the caller must pair them correctly: bool with
  // CheckIfRacHost, a vector of databases with the two detail types.
  return RunQuery<T>(c.agent, "TransportTest", kSharedMemorySize128K, c.user, c.mode, kSid, kHome,
                     sql, type, out);
}

// The sql text must be the one that the call inside run makes the host send, arguments included.
// Changing an argument in run therefore means changing sql too. extra and also have defaults
// because few rows need a second statement.
struct Case {
  const char* type;                      // the callback type's text
  std::string sql;                       // the exact statement the host sends
  std::string kinds;                     // its columns
  std::string rows;                      // the database's rows, JSON
  std::function<std::string(Ctx&)> run;  // runs the query; "" when the result is right
  std::string extra = "";                // further fixture entries the run needs, JSON
  std::string also = "";                 // a further statement the run must have sent
};

std::string ArchivedLogStatement() {
  // The sort sits in an inner query because Oracle numbers rows before it sorts them at the same
  // level; a ROWNUM limit beside ORDER BY would cut off unsorted rows.
  const std::string inner =
      "SELECT RECID, NAME, THREAD#, SEQUENCE#, FIRST_CHANGE#, " +
      BuildToCharWithTimeZone("FIRST_TIME", kDateFormat) + ", NEXT_CHANGE#, " +
      BuildToCharWithTimeZone("NEXT_TIME", kDateFormat) + ", DELETED, STATUS, BACKUP_COUNT, " +
      "TO_CHAR(TRUNC((BLOCKS*BLOCK_SIZE)/1024/1024,2)) ARC_SIZE_MB, RESETLOGS_ID FROM " +
      "V$ARCHIVED_LOG WHERE STANDBY_DEST='NO' ORDER BY RECID";
  // The limit of 10 matches the 10 that the GetArchivedLog row passes to the agent.
  return "SELECT * FROM (" + inner + ") WHERE ROWNUM <= 10";
}

// The range statement and the count statement of one row end in the same text, so it is built
// once. The leading 1 goes with the 1 in that row's call, and a subquery for the current resetlogs
// id takes the place of a literal number.
std::string SeqTail() {
  return std::string("1 AND RESETLOGS_ID = (") + kCurrentResetLogsIdQuery + ")" +
         ArchivedLogDestFilter(false);
}

// The id lists match the sets {11, 12} and {21, 22} that both I/O rows pass to the agent. The
// argument adds the part that differs between the synchronous and the asynchronous view.
std::string IoStatement(const char* columns) {
  return std::string(kBackupIoBaseQuery) + columns +
         " WHERE RMAN_STATUS_RECID IN (11, 12) AND RMAN_STATUS_STAMP IN (21, 22)";
}
// The 14 shared I/O columns of one row, then the view's own.
constexpr char kIoKinds[] = "ntttnnnttnnnnn";
// The row has no brackets, so that a caller can append the view's own values before closing it.
// Its 14 values must stay in step with kIoKinds and with IoBase.
constexpr char kIoRow[] =
    R"(7, " DISK ", "FINISHED ", " /bk/p1 ", 1048576, 4, 4096, " 2026-01-01 10:00:00",
       "2026-01-01 10:05:00 ", 300, 8, 4096, 13, 2)";
// Fills in what kIoRow must turn into. It is a template because the two record types share only
// the member base_fields. The blanks around the texts are kept on purpose: these columns reach the
// host untrimmed.
template <typename Io>
void IoBase(Io* r) {
  r->base_fields.sid = 7;
  r->base_fields.type = " DISK ";
  r->base_fields.status = "FINISHED ";
  r->base_fields.filename = " /bk/p1 ";
  r->base_fields.buffer_size = 1048576;
  r->base_fields.buffer_count = 4;
  r->base_fields.total_bytes = 4096;
  r->base_fields.open_time = " 2026-01-01 10:00:00";
  r->base_fields.close_time = "2026-01-01 10:05:00 ";
  r->base_fields.elapsed_time = 300;
  r->base_fields.max_open_files = 8;
  r->base_fields.bytes = 4096;
  r->base_fields.effective_bytes_per_second = 13;
  r->base_fields.io_count = 2;
}

std::vector<Case> Cases() {
  using S = utils::Status;
  // A row holds the callback type, the statement, the column kinds, the rows and the check. The
  // order does not matter to the tests, which loop over the table or look a row up by its type.
  return {
      // ---- Scalars and parameters ----
      {"Noop", kSwitchLogFilesStatement, "", "[]",
       [](Ctx& c) {
         // There is no value to compare, so a status without error is the whole result.
         const S s = c.agent->SwitchLogFiles(c.user, c.mode, kSid, kHome);
         return s.ok() ? "" : s.ToString();
       }},
      {"GetSingleString", kDatabaseOpenModeQuery, "t", R"([[" READ WRITE \n"], ["MOUNTED"]])",
       [](Ctx& c) {
         // Two rows come back and the first one counts. Its trailing newline and outer blanks are
         // removed.
         std::string got;
         const S s = c.agent->GetDatabaseOpenMode(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, std::string("READ WRITE"));
       }},
      {"GetSingleInteger", kInstanceNumberQuery, "n", "[[4294967301]]",  // low 32 bits: 5
       [](Ctx& c) {
         // 4294967301 is 2 to the power of 32 plus 5. A number too wide for the int is cut to its
         // low bits and does not fail the run.
         int got = 0;
         const S s = c.agent->GetInstanceNumber(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, 5);
       }},
      {"CheckIfRacHost", kCheckRacOrStandAloneQuery, "t", R"([["TRUE"]])",
       [](Ctx& c) {
         bool got = false;
         const S s = Direct(c, kCheckRacOrStandAloneQuery, CB::CheckIfRacHost, &got);
         return Same(s, got, true);
       }},
      {"GetParameter", kParameterQuery, "tt",
       R"([[" audit_file_dest ", " /u01/adump "], ["compatible", "19.0.0"],
           ["db_block_size", " 8192 "], ["db_files", "200"], ["db_name", "ORCL "],
           ["db_recovery_file_dest", "+FRA"], ["db_recovery_file_dest_size", "10737418240"],
           ["db_unique_name", "orcl_a"], ["spfile", " +DATA/spfile.ora"], ["other", "x"]])",
       [](Ctx& c) {
         // Parameter names are trimmed before they are matched, as the first row shows, and the
         // unknown name other is passed over without an error.
         ParameterDetail got, want;
         want.audit_file_dest = "/u01/adump";
         want.db_recovery_file_dest = "+FRA";
         // This is ten times 1024 cubed, more than 32 bits hold, so the size must travel as a
         // 64-bit number.
         want.db_recovery_file_dest_size = 10737418240;
         want.spfile = "+DATA/spfile.ora";
         want.db_name = "ORCL";
         want.db_unique_name = "orcl_a";
         want.compatible = "19.0.0";
         want.db_block_size = 8192;
         want.db_files = 200;
         const S s = c.agent->GetParameterDetails(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, want);
       }},
      // ---- Lists of texts ----
      {"GetTempfile", kTempfileQuery, "t", R"([[" /u01/temp01.dbf "], ["  "]])",
       [](Ctx& c) {
         // A name of blanks only is kept as an empty string here, so the list has as many entries
         // as there were rows.
         std::vector<std::string> got;
         const S s = c.agent->GetTempfilePaths(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, {"/u01/temp01.dbf", ""});
       }},
      {"GetArchiveDest", std::string(kArchiveDestQuery) + kArchiveDestPrimaryFilter, "t",
       R"([[" /arch1 "], [" "], ["USE_DB_RECOVERY_FILE_DEST"]])",
       [](Ctx& c) {
         // Unlike the tempfile list, this one drops an entry that is empty after trimming: three
         // rows give two destinations.
         std::vector<std::string> got;
         const S s = c.agent->GetArchiveDestinations(c.user, c.mode, kSid, kHome, false, &got);
         return Same(s, got, {"/arch1", "USE_DB_RECOVERY_FILE_DEST"});
       }},
      {"GetDataGuardConfig", kDataGuardConfigQuery, "t", R"([["orcl_a "], [""], [" orcl_b"]])",
       [](Ctx& c) {
         // The empty row is left out here too, and the remaining names keep the order of the rows.
         std::vector<std::string> got;
         const S s = c.agent->GetDataGuardConfig(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, {"orcl_a", "orcl_b"});
       }},
      // ---- Database, instance, incarnation and tablespaces ----
      {"GetAllDatabaseDetail", kDbDetailQuery, "ntttttnt",
       R"([[3000000000, " ORCL ", "ARCHIVELOG ", " READ WRITE", "PRIMARY", " Linux x86 64-bit ",
            4294967298, " CURRENT "]])",
       [](Ctx& c) {
         std::vector<vxa::OracleDatabase> got;
         vxa::OracleDatabase want;
         // The value lies above 2147483647, the largest signed 32-bit number, and must arrive
         // whole, while the instance id in the same row is cut.
         want.dbid = 3000000000;
         want.name = "ORCL";
         want.log_mode = "ARCHIVELOG";
         want.open_mode = "READ WRITE";
         want.database_role = "PRIMARY";
         want.platform_name = "Linux x86 64-bit";
         // 4294967298 is 2 to the power of 32 plus 2, so the low 32 bits leave 2.
         want.inst_id = 2;
         // This statement has no container column, so the flag keeps its false.
         want.is_cdb = false;
         want.controlfile_type = "CURRENT";
         const S s = Direct(c, kDbDetailQuery, CB::GetAllDatabaseDetail, &got);
         return Same(s, got, {want});
       }},
      {"GetAllDatabaseDetailCdbSupported", kDbDetailQueryWithCdb, "ntttttntt",
       R"([[1, "CDB1", "NOARCHIVELOG", "MOUNTED", "PHYSICAL STANDBY", "Linux", 2147483648,
            "Yes", "STANDBY"], [2, "CDB2", "A", "B", "C", "D", 3, " YES", "E"]])",
       [](Ctx& c) {
         std::vector<vxa::OracleDatabase> got;
         vxa::OracleDatabase one, two;
         one.dbid = 1;
         one.name = "CDB1";
         one.log_mode = "NOARCHIVELOG";
         one.open_mode = "MOUNTED";
         one.database_role = "PHYSICAL STANDBY";
         one.platform_name = "Linux";
         // 2147483648 is 2 to the power of 31. Its low 32 bits read as a signed number give the
         // negative value, which is then widened.
         one.inst_id = -2147483648LL;
         one.is_cdb = true;  // "Yes"
         one.controlfile_type = "STANDBY";
         two.dbid = 2;
         two.name = "CDB2";
         two.log_mode = "A";
         two.open_mode = "B";
         two.database_role = "C";
         two.platform_name = "D";
         two.inst_id = 3;
         two.is_cdb = false;  // " YES": the container flag is not trimmed
         two.controlfile_type = "E";
         const S s = Direct(c, kDbDetailQueryWithCdb, CB::GetAllDatabaseDetailCdbSupported, &got);
         return Same(s, got, {one, two});
       }},
      {"GetAllInstanceDetail", kInstanceQuery, "ttttttn",
       R"([[" ORCL1 ", " db1 ", "12.2.0.1.0 ", " OPEN", "PRIMARY_INSTANCE", "ACTIVE ", 1]])",
       [](Ctx& c) {
         std::vector<vxa::OracleInstance> got;
         vxa::OracleInstance want;
         // The trimmed name equals kSid, and this is what makes the host mark the row as the
         // current instance further down.
         want.instance_name = "ORCL1";
         want.host_name = "db1";
         want.version = "12.2.0.1.0";
         want.status = "OPEN";
         want.instance_role = "PRIMARY_INSTANCE";
         want.database_status = "ACTIVE";
         // The helper reads THREAD# too, but the channel's instance record
         // carries the six texts only.
         want.thread_num = 0;
         want.is_current_instance = true;  // the host's own marking of kSid
         const S s = c.agent->GetDbInstanceDetails(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, {want});
       }},
      {"GetAllTablespaces", kTablespaceQuery, "ttt",
       R"([[" SYSTEM ", " YES ", "NO"], ["USERS", "no", "yes "]])",
       [](Ctx& c) {
         std::vector<vxa::OracleTablespace> got;
         // The flags are read without regard to case or outer blanks: both the padded YES and the
         // lower-case yes count as true, and no in either case as false.
         vxa::OracleTablespace one, two;
         one.name = "SYSTEM";
         one.included_in_database_backup = true;
         one.is_bigfile = false;
         two.name = "USERS";
         two.included_in_database_backup = false;
         two.is_bigfile = true;
         DatabaseSummary summary("ORCL", "ORCL", kSid, kHome, c.user, c.mode, false, false);
         const S s = c.agent->GetDbTablespaces(summary, false, &got);
         return Same(s, got, {one, two});
       }},
      {"GetDatabaseIncarnation",
       std::string(kDatabaseIncarnationQuery) + " WHERE RESETLOGS_ID IN (100, 200)", "nnnt",
       R"([[2, 200, 1, " CURRENT "], [1, 100, 0, "PARENT"], [3, 100, 1, "odd"]])",
       [](Ctx& c) {
         // The records start with their default values, so a field that is not set below, such as
         // the prior id of the second one, is expected to be 0 like its column.
         std::vector<vxa::OracleDatabaseIncarnationDetail> got, want(3);
         want[0].incarnation_id = 2;
         want[0].resetlogs_id = 200;
         want[0].prior_incarnation_id = 1;
         want[0].incarnation_status = vxa::OracleDatabaseIncarnationStatus::CURRENT;
         want[1].incarnation_id = 1;
         want[1].resetlogs_id = 100;
         want[1].incarnation_status = vxa::OracleDatabaseIncarnationStatus::PARENT;
         want[2].incarnation_id = 3;
         want[2].resetlogs_id = 100;
         want[2].prior_incarnation_id = 1;
         // A status text that is not known becomes UNKNOWN and the row is kept; it does not fail
         // the run.
         want[2].incarnation_status = vxa::OracleDatabaseIncarnationStatus::UNKNOWN;
         const S s =
             c.agent->GetDatabaseIncarnationDetails(c.user, c.mode, kSid, kHome, {100, 200}, &got);
         return Same(s, got, want);
       }},
      // ---- Archived logs and redo ----
      {"GetArchivedLog", ArchivedLogStatement(), "ntnnntntttntn",
       R"([[9, " /arch/1_10.arc ", 1, 10, 5000, " 2026-01-01 10:00:00 ", 5100,
            "2026-01-01 11:00:00", " YES ", "A", 0, " 12.5 MB", 300]])",
       [](Ctx& c) {
         std::vector<vxa::OracleArchivedLogDetail> got;
         vxa::OracleArchivedLogDetail want;
         want.recid = 9;
         want.name = "/arch/1_10.arc";
         want.thread_num = 1;
         want.sequence_num = 10;
         want.first_change_num = 5000;
         want.first_time = "2026-01-01 10:00:00";
         want.next_change_num = 5100;
         want.next_time = "2026-01-01 11:00:00";
         want.deleted = true;
         // The one-letter A of the view stands for AVAILABLE, in the same way as X gives EXPIRED.
         want.status = vxa::OracleArchivedLogStatus::AVAILABLE;
         want.backup_count = 0;
         want.archived_log_mb = 12.5;  // strtod of the leading number
         want.resetlogs_id = 300;
         // The date format, the row limit of 10 and the sort are visible in ArchivedLogStatement,
         // so these arguments and that text have to be changed together.
         const S s =
             c.agent->GetArchivedLogDetails(c.user, c.mode, kSid, kHome, std::nullopt, "",
                                            kDateFormat, true, 0, 10, false, true, false, &got);
         return Same(s, got, {want});
       }},
      {"GetArchivedLogRanges",
       std::string(kArcLogRangesQuery) + ArchivedLogDestFilter(false) +
           kGroupByResetLogIdAndThreadNum,
       "nnnnn", "[[300, 1, 10, 20, 512], [301, 1, 1, 2, 3]]",
       [](Ctx& c) {
         std::vector<vxa::OracleArchivedLogRange> got;
         const S s = c.agent->GetArchivedLogRanges(c.user, c.mode, kSid, kHome, false, &got);
         // This row compares chosen fields by hand and does not use Same, so it has to report a
         // failed status itself before it looks at the size and at got[0].
         if (!s.ok()) return s.ToString();
         if (got.size() != 2) return "got " + Show(got);
         const auto& r = got[0];
         if (r.resetlogs_id != 300 || r.thread_num != 1 || r.min_sequence_num != 10 ||
             r.max_sequence_num != 20 || r.archived_log_size_mb != 512 ||
             got[1].resetlogs_id != 301 || got[1].archived_log_size_mb != 3) {
           return "got " + Show(got);
         }
         // The return statements of a lambda without a declared type must agree. A bare empty
         // literal would be a const char* beside the std::string returns above and would not
         // compile.
         return std::string();
       }},
      {"GetSeqNumRangeForThread", kSeqNumRangeForThreadQuery + SeqTail(), "nn", "[[10, 20]]",
       [](Ctx& c) {
         // The list starts with one element, so a call that appended its result would leave two
         // and fail the comparison.
         std::vector<vxa::OracleSequenceNumRange> got(1);
         got[0].min_sequence_num = 99;  // replaced as a whole
         vxa::OracleSequenceNumRange want;
         want.min_sequence_num = 10;
         want.max_sequence_num = 20;
         // The call sends two statements. The second one counts the sequence numbers, and its
         // answer of 11 equals 20 - 10 + 1, a range without gaps. extra supplies that answer, and
         // also makes the test check that the statement was sent.
         const S s = c.agent->GetSequenceNumDetailsForThread(c.user, c.mode, kSid, kHome, 1, -1,
                                                             false, &got);
         return Same(s, got, {want});
       },
       Entry(kSeqNumCountForThreadQuery + SeqTail(), "n", "[[11]]"),
       kSeqNumCountForThreadQuery + SeqTail()},
      {"GetOnlineRedoLogDetails", kOnlineRedoLogDetailsQuery, "t",
       R"([[" /redo/redo01.log "], ["/redo/redo02.log"]])",
       [](Ctx& c) {
         std::vector<vxa::OracleOnlineRedoLogDetail> got, want(2);
         // Redo log paths keep their outer blanks, unlike the datafile and control file names
         // further down.
         want[0].filepath = " /redo/redo01.log ";  // as is
         want[1].filepath = "/redo/redo02.log";
         const S s = c.agent->GetOnlineRedoLogDetails(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, want);
       }},
      // ---- RMAN ----
      {"GetVectorInteger",
       RmanStatusRecidQuery(false) + "'cmd1' AND " + kRmanStatusBackupOperationFilter, "n",
       "[[7], [9], [-3]]",
       [](Ctx& c) {
         // The negative number shows that the sign survives, and the order of the rows is kept.
         std::vector<int64_t> got;
         const S s =
             c.agent->GetRmanStatusRecids(c.user, c.mode, kSid, kHome, "cmd1", 0, false, &got);
         return Same(s, got, {7, 9, -3});
       }},
      {"GetRmanBackupJob",
       "SELECT SESSION_KEY, STATUS, " + BuildToCharWithTimeZone("START_TIME", kDateFormat) + "," +
           BuildToCharWithTimeZone("END_TIME", kDateFormat) +
           ", OUTPUT_BYTES_DISPLAY FROM V$RMAN_BACKUP_JOB_DETAILS WHERE COMMAND_ID = 'cmd1'",
       "ntttt",
       R"([[17, " COMPLETED WITH WARNINGS ", " 2026-01-01 10:00:00 ", "", "  1.50G "],
           [18, "RUNNING", "a", "b", "c"], [19, "NOPE", "", "", ""]])",
       [](Ctx& c) {
         // The statuses cover a text of several words with outer blanks, a plain one and an
         // unknown one. Empty time columns arrive as empty strings and are not errors, so the end
         // time of the first record is left unset.
         std::vector<vxa::OracleRmanBackupJobDetail> got, want(3);
         want[0].session_key = 17;
         want[0].status = vxa::OracleRmanJobStatus::COMPLETED_WITH_WARNINGS;
         want[0].start_time = "2026-01-01 10:00:00";
         want[0].output_bytes_display = "1.50G";
         want[1].session_key = 18;
         want[1].status = vxa::OracleRmanJobStatus::RUNNING;
         want[1].start_time = "a";
         want[1].end_time = "b";
         want[1].output_bytes_display = "c";
         want[2].session_key = 19;
         want[2].status = vxa::OracleRmanJobStatus::UNKNOWN;
         const S s = c.agent->GetRmanBackupJobDetails(c.user, c.mode, kSid, kHome, "cmd1",
                                                      kDateFormat, &got);
         return Same(s, got, want);
       }},
      {"GetRmanStatus", RmanStatusQuery(false) + "'cmd1'", "nttttnttnntttnn",
       R"([[42, " COMMAND ", " cmd1 ", " BACKUP ", "COMPLETED", 100, " 2026-01-01T10:00:00Z ",
            "2026-01-01T10:05:00Z", 2048, 1024, " YES ", " DATAFILE FULL ", " SBT_TAPE ", 11,
            21]])",
       [](Ctx& c) {
         // Fifteen columns fill one record. The enumerated fields and the yes/no flag are matched
         // after trimming, and the other texts are stored trimmed as well.
         std::vector<vxa::OracleRmanStatusDetail> got;
         vxa::OracleRmanStatusDetail want;
         want.session_id = 42;
         want.row_type = vxa::OracleRmanStatusRowType::COMMAND;
         want.command_id = "cmd1";
         want.operation = "BACKUP";
         want.status = vxa::OracleRmanJobStatus::COMPLETED;
         want.mbytes_processed = 100;
         want.start_time = "2026-01-01T10:00:00Z";
         want.end_time = "2026-01-01T10:05:00Z";
         want.input_bytes = 2048;
         want.output_bytes = 1024;
         want.optimized = true;
         want.object_type = "DATAFILE FULL";
         want.output_device_type = "SBT_TAPE";
         // The last two columns are the recid and the stamp, the pair of ids by which the I/O
         // statements of this table select their rows.
         want.recid = 11;
         want.stamp = 21;
         const S s =
             c.agent->GetRmanStatusDetails(c.user, c.mode, kSid, kHome, "cmd1", 0, false, &got);
         return Same(s, got, {want});
       }},
      {"GetRmanOperationStatus",
       RmanOperationStatusQuery(false) + "'cmd1' AND OPERATION = 'BACKUP'", "tn",
       R"([[" FAILED ", 0], ["COMPLETED WITH ERRORS", 5]])",
       [](Ctx& c) {
         // output_bytes is not set for the first record because its column is 0, the same as the
         // default.
         std::vector<vxa::OracleRmanOperationStatus> got, want(2);
         want[0].status = vxa::OracleRmanJobStatus::FAILED;
         want[1].status = vxa::OracleRmanJobStatus::COMPLETED_WITH_ERRORS;
         want[1].output_bytes = 5;
         const S s = c.agent->GetRmanOperationStatus(c.user, c.mode, kSid, kHome, "cmd1", "BACKUP",
                                                     false, &got);
         return Same(s, got, want);
       }},
      {"GetBackupPiece", std::string(kBackupPieceQuery) + "(11, 12) AND " + kBackupPieceQueryFilter,
       "nnt", R"([[5, 50, " /bk/piece1 "], [5, 51, "/bk/piece2"]])",
       [](Ctx& c) {
         // Two pieces share the set key 5, so rows with an equal first key must stay separate
         // records.
         std::vector<BackupPieceDetail> got;
         const S s = c.agent->GetBackupPieceDetails(c.user, c.mode, kSid, kHome, {11, 12}, 0, &got);
         return Same(s, got, {{5, 50, "/bk/piece1"}, {5, 51, "/bk/piece2"}});
       }},
      {"GetBackupArchivelog",
       std::string(kBackupArchivelogQuery) +
           "(5, 6) AND THREAD# = 1 AND SEQUENCE# BETWEEN 10 AND 12",
       "nn", "[[5, 10], [6, 11], [5, 12]]",
       [](Ctx& c) {
         std::map<int64_t, std::vector<int64_t>> got;
         // The rows are grouped by their first column: the first and the third row go to key 5 as
         // 10 and 12, the second to key 6 as 11. The 1, 10 and 12 in the call become the thread
         // and the BETWEEN limits of the statement.
         const S s = c.agent->GetBackupArchivelogDetails(c.user, c.mode, kSid, kHome, {5, 6}, 1, 10,
                                                         12, &got);
         return Same(s, got, {{5, {10, 12}}, {6, {11}}});
       }},
      {"GetBackupFile",
       std::string(kBackupFileQuery) + " WHERE FILE_TYPE = 'DATAFILE' AND TAG = UPPER('t1')",
       "tntnntt",
       R"([[" /bk/df1 ", 8192, " AVAILABLE ", 4, 5000, " 2026-01-01 10:00:00 ", " USERS "]])",
       [](Ctx& c) {
         std::vector<vxa::OracleBackupFileDetail> got;
         vxa::OracleBackupFileDetail want;
         // Only the name is trimmed. Status, checkpoint time and tablespace are passed on with
         // their blanks, so code that compares them must allow for that.
         want.name = "/bk/df1";
         want.bytes = 8192;
         want.status = " AVAILABLE ";
         want.df_num = 4;
         want.checkpoint_scn = 5000;
         want.checkpoint_time = " 2026-01-01 10:00:00 ";
         want.df_tablespace = " USERS ";
         // The tag is sent inside UPPER, so the caller may give it in lower case as here.
         const S s = c.agent->GetBackupFileDetails(c.user, c.mode, kSid, kHome, "DATAFILE", "t1",
                                                   false, 0, &got);
         return Same(s, got, {want});
       }},
      {"GetBackupSyncIo", IoStatement(kBackupSyncIoSubQuery), std::string(kIoKinds) + "nnn",
       std::string("[[") + kIoRow + ", 31, 32, 33]]",
       [](Ctx& c) {
         std::vector<vxa::OracleBackupSyncIoDetail> got;
         vxa::OracleBackupSyncIoDetail want;
         // The shared columns are filled in first, and then the three that only the synchronous
         // view has, which makes 17 in all.
         IoBase(&want);
         want.io_time_total = 31;
         want.io_time_max = 32;
         want.discrete_bytes_per_second = 33;
         const S s =
             c.agent->GetBackupSyncIo(c.user, c.mode, kSid, kHome, {11, 12}, {21, 22}, &got);
         return Same(s, got, {want});
       }},
      {"GetBackupAsyncIo", IoStatement(kBackupAsyncIoSubQuery), std::string(kIoKinds) + "nnnnnn",
       std::string("[[") + kIoRow + ", 41, 42, 43, 44, 45, 46]]",
       [](Ctx& c) {
         std::vector<vxa::OracleBackupAsyncIoDetail> got;
         vxa::OracleBackupAsyncIoDetail want;
         // Six columns of its own follow the 14 shared ones. Their values run from 41 to 46
         // without a repeat, so two swapped columns would show.
         IoBase(&want);
         want.short_waits = 41;
         want.short_wait_time_total = 42;
         want.short_wait_time_max = 43;
         want.long_waits = 44;
         want.long_wait_time_total = 45;
         want.long_wait_time_max = 46;
         const S s =
             c.agent->GetBackupAsyncIo(c.user, c.mode, kSid, kHome, {11, 12}, {21, 22}, &got);
         return Same(s, got, {want});
       }},
      {"GetSessionLongops", std::string(kSessionLongopsQuery) + "(7, 8)", "tnnttttnnt",
       R"([[" RMAN: full datafile backup ", 50, 100, " Blocks ", " 2026-01-01 10:00:00",
            "2026-01-01 10:01:00 ", " 2026-01-01 10:02:00 ", 60, 30, " half done "]])",
       [](Ctx& c) {
         std::vector<vxa::OracleSessionLongopsDetail> got;
         vxa::OracleSessionLongopsDetail want;
         // The texts of this view come through with their blanks, including the times and the
         // message.
         want.opname = " RMAN: full datafile backup ";
         want.sofar = 50;
         want.total_work = 100;
         want.units = " Blocks ";
         want.start_time = " 2026-01-01 10:00:00";
         want.last_update_time = "2026-01-01 10:01:00 ";
         want.timestamp = " 2026-01-01 10:02:00 ";
         want.time_remaining = 60;
         want.elapsed_seconds = 30;
         want.message = " half done ";
         const S s = c.agent->GetSessionLongops(c.user, c.mode, kSid, kHome, {7, 8}, &got);
         return Same(s, got, {want});
       }},
      // ---- Datafiles, control files and copies ----
      {"GetDatafile", kDatafileQuery, "tnn", R"([[" /u01/system01.dbf ", 1048576, 1]])",
       [](Ctx& c) {
         std::vector<vxa::OracleDatafileDetail> got;
         vxa::OracleDatafileDetail want;
         // The path is trimmed because the host uses it as a file name.
         want.name = "/u01/system01.dbf";
         want.bytes = 1048576;
         want.file_num = 1;
         const S s = c.agent->GetDatafileDetails(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, {want});
       }},
      {"GetDatafileCopy",
       std::string(kDatafileCopyQuery) + " AND NAME LIKE '/mnt/a\\_b/%' ESCAPE '\\'" +
           " AND ROWNUM <= 5",
       "tnn", R"([[" /mnt/a_b/df1.copy ", 4, 9000000000]])",
       [](Ctx& c) {
         std::vector<vxa::OracleDatafileCopyDetail> got;
         vxa::OracleDatafileCopyDetail want;
         want.name = "/mnt/a_b/df1.copy";
         want.file_num = 4;
         want.checkpoint_scn = 9000000000;
         // The underscore in the directory matches any single character in a LIKE pattern, so the
         // host must escape it: /mnt/a_b is sent as /mnt/a\_b/% with the backslash named as the
         // escape character. The 5 becomes the ROWNUM limit.
         const S s = c.agent->GetDatafileCopyDetails(c.user, c.mode, kSid, kHome, "/mnt/a_b", "",
                                                     "", 5, &got);
         return Same(s, got, {want});
       }},
      {"GetControlfile", kControlfileQuery, "t", R"([[" /u01/control01.ctl "]])",
       [](Ctx& c) {
         std::vector<vxa::OracleControlfileDetail> got;
         vxa::OracleControlfileDetail want;
         // The control file record is checked by its name alone, the one column that the statement
         // returns.
         want.name = "/u01/control01.ctl";
         const S s = c.agent->GetControlfileDetails(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, {want});
       }},
      // ---- ASM, recovery area, dictionary files and dNFS ----
      {"GetAsmDskGrp", kAsmDskGrpQuery, "nttnn",
       R"([[1, " DATA ", " MOUNTED ", 100, 200], [2, "FRA", "CONNECTED", 1, 2],
           [3, "X", "GONE", 0, 0]])",
       [](Ctx& c) {
         // Three states are tried: two that are known, one of them with outer blanks, and GONE,
         // which must become UNKNOWN without losing the row.
         std::vector<vxa::OracleAsmDiskGroupDetail> got, want(3);
         want[0].group_number = 1;
         want[0].name = "DATA";
         want[0].state = vxa::OracleAsmDiskGroupState::MOUNTED;
         want[0].free_mb = 100;
         want[0].total_mb = 200;
         want[1].group_number = 2;
         want[1].name = "FRA";
         want[1].state = vxa::OracleAsmDiskGroupState::CONNECTED;
         want[1].free_mb = 1;
         want[1].total_mb = 2;
         want[2].group_number = 3;
         want[2].name = "X";
         want[2].state = vxa::OracleAsmDiskGroupState::UNKNOWN;
         const S s = c.agent->GetAsmDiskGrpDetails(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, want);
       }},
      {"GetRecoveryAreaUsage", kRecoveryAreaUsageQuery, "tn",
       R"([[" ARCHIVED LOG ", 12], ["BACKUP PIECE", 0]])",
       [](Ctx& c) {
         // The second usage has no count set, as its column holds 0.
         std::vector<vxa::OracleRecoveryAreaUsage> got, want(2);
         want[0].file_type = "ARCHIVED LOG";
         want[0].number_of_files = 12;
         want[1].file_type = "BACKUP PIECE";
         const S s = c.agent->GetRecoveryAreaUsage(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, want);
       }},
      {"GetDbaDataFile",
       std::string(kDbaDataFileOuterQuery) + " ( " + kDbaDataFileInnerQuery +
           " WHERE FILE_ID >= 3 ORDER BY FILE_ID ASC ) WHERE ROWNUM <= 2",
       "tnt", R"([[" /u01/users01.dbf ", 3, " USERS "], ["/u01/x.dbf", 4, "X"]])",
       [](Ctx& c) {
         std::vector<vxa::OracleDbaDataFileDetail> got, want(2);
         want[0].file_name = "/u01/users01.dbf";
         want[0].file_id = 3;
         want[0].tablespace_name = "USERS";
         want[1].file_name = "/u01/x.dbf";
         want[1].file_id = 4;
         want[1].tablespace_name = "X";
         // The limit comes before the lowest file id in the call: 2 becomes ROWNUM <= 2 and 3
         // becomes FILE_ID >= 3.
         const S s = c.agent->GetDbaDataFileDetails(c.user, c.mode, kSid, kHome, 2, 3, &got);
         return Same(s, got, want);
       }},
      {"GetDbaTblspaces", kDbaTblspaceQuery, "tt",
       R"([[" UNDOTBS1 ", " UNDO "], ["USERS", "PERMANENT"], ["TEMP", "TEMPORARY"],
           ["L", "LOST"]])",
       [](Ctx& c) {
         using C = vxa::OracleDbaTblSpaceContents;
         std::vector<vxa::OracleDbaTblSpaceDetail> got, want(4);
         want[0].tablespace_name = "UNDOTBS1";
         want[0].contents = C::UNDO;
         want[1].tablespace_name = "USERS";
         want[1].contents = C::PERMANENT;
         want[2].tablespace_name = "TEMP";
         want[2].contents = C::TEMPORARY;
         want[3].tablespace_name = "L";
         // LOST is no known kind of contents, and the row is kept with UNKNOWN.
         want[3].contents = C::UNKNOWN;
         const S s = c.agent->GetDbaTblSpaceDetails(c.user, c.mode, kSid, kHome, &got);
         return Same(s, got, want);
       }},
      // The host unmounts exactly the listed directories it finds among the
      // servers: the block below runs only with both texts trimmed.
      {"GetDnfs", std::string(kDnfsMountsQuery) + " WHERE SVRNAME LIKE '/mnt/%' ESCAPE '\\'", "tt",
       R"([[" nfs1:/export ", " /mnt/a "], ["nfs2", "/mnt/other"]])",
       [](Ctx& c) {
         const S s = c.agent->CleanupStaleDnfsMounts(c.user, c.mode, kSid, kHome, {"/mnt/a"});
         return s.ok() ? "" : s.ToString();
       },
       R"({"sql": "BEGIN dbms_dnfs.unmountvolume('nfs1:/export','/mnt/a'); END;", "type": 8})",
       "BEGIN dbms_dnfs.unmountvolume('nfs1:/export','/mnt/a'); END;"},
  };
}

// The helper is placed once for the suite, while the directory, the wrapper and the agent are set
// up for each test. A test then calls Fixture before a query, and reads the record and the shared
// memory directory after it.
class OraHelperTransportTest : public ::testing::Test {
 protected:
  // The reason for a failed placement is stored and not reported here, and SetUp turns it into a
  // skip for each test.
  static void SetUpTestSuite() { why_ = Place(); }

  // Before any thread exists: the namespace and the helper at its path.
  static std::string Place() { return PlaceHelperBinary(BuiltHelperPath()); }


  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
    struct passwd* pw = getpwnam(testing_kit::kOracleUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ASSERT_EQ(chown(dir_.path().c_str(), uid_, gid_), 0);
    // Temporary directories are commonly closed to other users, so the mode is set explicitly to
    // let them enter and read.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // The agent starts the helper itself, so the test cannot add variables to that start; the
    // wrapper sets them just before the real program. The two paths stay the same during a test,
    // so one wrapper serves many fixtures.
    ASSERT_EQ(WrapHelperWithVariables({{"VLM_OCI_STANDIN_FIXTURE", fixture()},
                                       {"VLM_OCI_STANDIN_RECORD", record()}}),
              "");
    // A fixed zone makes the result independent of the machine's settings. The RMAN job test
    // expects exactly this text in the session's environment.
    agent_.SetHostTimezoneSource([](std::string* zone) {
      *zone = "UTC";
      // Zero reports success to the agent, so the zone text above is used.
      return 0;
    });
    // kHome is no real home: it counts as one of the Oracle user's.
    agent_.SetHostTrust(std::make_shared<oracle_testing::FakeHostTrust>(testing_kit::kOracleUser));
  }

  // entries and faults are the insides of two JSON arrays, with commas between the elements and no
  // brackets; empty strings give empty arrays. The function returns void because the ASSERT macros
  // need that.
  void Fixture(const std::string& entries, const std::string& faults = "") {
    ASSERT_TRUE(testing_kit::WriteWholeFile(
        fixture(), "{\"statements\": [" + entries + "], \"faults\": [" + faults + "]}"));
    // The file is written by the test process but read by a program running as the Oracle user, so
    // it must be readable by others whatever the umask is.
    ASSERT_EQ(chmod(fixture().c_str(), 0644), 0);
    // Without this, text recorded by an earlier query could satisfy the checks of the next one. It
    // is no error if there is no record yet.
    unlink(record().c_str());
  }

  std::string fixture() const { return dir_.path() + "/fixture.json"; }
  std::string record() const { return dir_.path() + "/record"; }
  std::string RecordText() const {
    std::string text;
    testing_kit::ReadWholeFile(record(), &text);
    return text;
  }
  // The session line of the record.
  std::string Session() const {
    const std::string text = RecordText();
    const size_t at = text.find("session ");
    // Without a session line the result is empty, so a check for some part of the line fails with
    // a clear message. When there is no newline at the end, substr stops at the end of the text.
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }

  static std::vector<std::string> ShmEntries() {
    std::vector<std::string> names;
    DIR* dir = opendir("/dev/shm");
    // The made-up entry makes the list non-empty, so a directory that cannot be read fails the
    // checks for leftovers instead of passing them.
    if (dir == nullptr) return {"<cannot list /dev/shm>"};
    while (struct dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      // Nothing is filtered by name beyond the two directory entries, so a segment left under an
      // unexpected name is found as well.
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
  }

  // Static because SetUpTestSuite runs before a test object exists; an empty text means that the
  // helper is in place.
  static std::string why_;
  testing_kit::TempDir dir_;
  // A new agent is made for each test, so a time zone source or trust object set in one test does
  // not reach another.
  OracleAgent agent_{std::make_shared<::filesystem::SimplePosixFileSystem>()};
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

std::string OraHelperTransportTest::why_;

TEST_F(OraHelperTransportTest, EveryCallbackTypeAnswersTheHostStatement) {
  Ctx ctx{&agent_, testing_kit::kOracleUser, Mode::SYSDBA_MODE};
  std::set<std::string> covered;
  for (const Case& c : Cases()) {
    // The trace adds the callback type to failures, which would otherwise look the same for the
    // whole table.
    SCOPED_TRACE(c.type);
    covered.insert(c.type);
    std::string entries = Entry(c.sql, c.kinds, c.rows);
    if (!c.extra.empty()) entries += ", " + c.extra;
    Fixture(entries);
    EXPECT_EQ(c.run(ctx), "");
    const std::string record = RecordText();
    // The record keeps statements with their white space reduced, so the expected text gets the
    // same treatment. The newline at the end demands the full statement and not just its
    // beginning.
    EXPECT_THAT(record, HasSubstr("prepare " + Normalised(c.sql) + "\n"));
    if (!c.also.empty()) {
      EXPECT_THAT(record, HasSubstr("prepare " + Normalised(c.also) + "\n"));
    }
    EXPECT_THAT(Session(), HasSubstr(" mode=2 "));
    // Checked inside the loop, so that a segment left behind is reported for the callback type
    // that left it.
    EXPECT_THAT(ShmEntries(), ::testing::IsEmpty());
  }
  std::set<std::string> all;
  // The numbers 1 to 35 are the callback types that have a converter. A new type needs this limit
  // raised and a row in Cases, and comparing the sets then also catches a row with a misspelt
  // name.
  for (int i = 1; i <= 35; ++i) all.insert(CB(static_cast<CB::Type>(i)).ToString());
  EXPECT_EQ(covered, all);
}

// The times of the RMAN job list are read in the host's zone: ORA_SDTZ
// reaches the session.
TEST_F(OraHelperTransportTest, RmanJobTimesCarryTheHostZone) {
  // The table is kept in a local variable because job refers to an element of it.
  const std::vector<Case> cases = Cases();
  const Case& job = *std::find_if(cases.begin(), cases.end(), [](const Case& c) {
    // type is a const char*, and comparing it directly with a literal would compare addresses, not
    // texts.
    return std::string(c.type) == "GetRmanBackupJob";
  });
  Fixture(Entry(job.sql, job.kinds, job.rows));
  Ctx ctx{&agent_, testing_kit::kOracleUser, Mode::SYSDBA_MODE};
  EXPECT_EQ(job.run(ctx), "");
  EXPECT_THAT(Session(), HasSubstr("ORA_SDTZ=UTC"));
}

// Identity and environment of the helper's session when the real runner
// starts it: the Oracle user's uid and gid, none of root's groups, and the
// host's ORACLE_SID pair over the flag's. SYSOPER and SYSBKB open a default
// session, SYSDBA a SYSDBA one.
TEST_F(OraHelperTransportTest, SessionIdentityAndModes) {
  constexpr char kSql[] = "SELECT NAME FROM V$DATABASE";
  const std::vector<std::pair<Mode::Type, const char*>> modes = {{Mode::SYSDBA_MODE, " mode=2 "},
                                                                 {Mode::SYSOPER_MODE, " mode=0 "},
                                                                 {Mode::SYSBKB_MODE, " mode=0 "}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.second);
    Fixture(Entry(kSql, "t", R"([[" ORCL "]])"));
    std::string value;
    // The flag's SID and the SID in the pairs differ on purpose, so the record can show that the
    // pair won.
    const utils::Status status = RunQuery<std::string>(
        &agent_, "TransportTest", kSharedMemorySize128K, testing_kit::kOracleUser, Mode(m.first),
        "FLAGSID", kHome, kSql, CB::GetSingleString, &value, {{"ORACLE_SID", "FROMHOST"}});
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(value, "ORCL");
    const std::string session = Session();
    // The blanks around the mode keep a longer number that starts with the same digit from
    // matching.
    EXPECT_THAT(session, HasSubstr(m.second));
    // The leading blank matters: without it uid= would also be found inside euid=, and a wrong
    // real id could be missed.
    EXPECT_THAT(session, HasSubstr(" uid=" + std::to_string(uid_) + " "));
    EXPECT_THAT(session, HasSubstr(" euid=" + std::to_string(uid_) + " "));
    EXPECT_THAT(session, HasSubstr(" gid=" + std::to_string(gid_) + " "));
    EXPECT_THAT(session, HasSubstr(" egid=" + std::to_string(gid_) + " "));
    EXPECT_THAT(session, HasSubstr("ORACLE_SID=FROMHOST"));
    EXPECT_THAT(session, HasSubstr(std::string("ORACLE_HOME=") + kHome));
    const size_t at = session.find("groups=");
    ASSERT_NE(at, std::string::npos);
    // The list is cut out after groups= up to the next blank and given a comma at both ends, so
    // that the search for ,0, matches the root group but not an id such as 10 or 100.
    const std::string groups = "," + session.substr(at + 7, session.find(' ', at) - at - 7) + ",";
    EXPECT_THAT(groups, ::testing::Not(HasSubstr(",0,"))) << groups;
    EXPECT_THAT(ShmEntries(), ::testing::IsEmpty());
  }
}

// A failing helper run reaches the caller as the helper's own error text;
// the out-value keeps what it held and no segment stays behind.
TEST_F(OraHelperTransportTest, HelperFailuresReachTheCallerUnchanged) {
  struct Failure {
    const char* name;
    std::string entries;
    std::string faults;
    const char* text;
  };
  const std::string rows = R"([["/u01/a.ctl"], ["/u01/b.ctl"], ["/u01/c.ctl"]])";
  // The first case has no statement at all, so executing the query fails. In the second the query
  // runs and the second fetch fails, after one row has been read.
  const std::vector<Failure> failures = {
      {"no such view", "", "", "ORA-00942"},
      {"cursor error on row 2", Entry(kControlfileQuery, "t", rows),
       R"({"call": "OCIStmtFetch2", "nth": 2, "return": -1, "code": 3113,
           "message": "ORA-03113: end-of-file on communication channel"})",
       "ORA-03113"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    Fixture(f.entries, f.faults);
    std::vector<vxa::OracleControlfileDetail> files(1);
    // The list is filled beforehand, because an empty one could not show whether the failed call
    // had cleared it.
    files[0].name = "kept";
    const utils::Status status = agent_.GetControlfileDetails(
        testing_kit::kOracleUser, Mode::SYSDBA_MODE, kSid, kHome, &files);
    EXPECT_FALSE(status.ok());
    // The Oracle error code must come through, since a caller can only tell the causes apart by
    // this text.
    EXPECT_THAT(status.ToString(), HasSubstr(f.text));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "kept");
    // A failed run must clean up in the same way as a successful one, also when it stops in the
    // middle of reading rows.
    EXPECT_THAT(ShmEntries(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace oracle

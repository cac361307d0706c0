// Program start-up and JSON log lines, checked on real child processes: the
// test binary re-runs itself as the child program when VLM_JSON_LOG_CHILD is
// set, so the start routine sees a fresh process and real command-line flags.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "base/common.h"
#include "base/logging.h"
#include "base/text_logging.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "utils/json_log_viewer.h"
#include "utils/log.h"
#include "utils/ndc.h"
#include "utils/process_daemon.h"

// The daemons' flag, which the start routine looks up by name.
DEFINE_bool(daemonize, false, "Become a daemon (the child's \"daemon\" mode)");

namespace {

constexpr char kChildEnv[] = "VLM_JSON_LOG_CHILD";
// A record line as another user could write it into a name.
constexpr char kForged[] = "E20261228 05:00:00.000000  1 host_agent.cc:1] forged record";

long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

// The child program. Prints "tid=<main thread id>" (and "worker=<id>") on
// standard output; its log lines go to standard error.
int ChildMain(int argc, char** argv, const std::string& mode) {
  base::InitVelmor(&argc, &argv);
  utils::NDCPush("req7");
  if (mode == "lines") {
    CLOG(INFO) << "info line";
    CLOG(WARNING) << "warning line";
    CLOG(ERROR) << "error line";
    // With JSON off the pairs are still collected, and nothing consumes them.
    const bool pending = base::GetAndClearLogKeyValues().find("\"ndc\": \"req7\"") != std::string::npos;
    std::printf("tid=%ld sink=%d pending=%d\n", Tid(), base::GetJSONLogSink() != nullptr, pending);
  } else if (mode == "worker") {
    CLOG(ERROR) << "error line";
    long worker = 0;
    std::thread([&worker] {
      worker = Tid();
      utils::ScopedLogContext ctx("worker");
      CLOG(ERROR) << "from worker";
    }).join();
    std::printf("tid=%ld worker=%ld\n", Tid(), worker);
  } else if (mode == "escape") {
    utils::ScopedLogContext ctx("file\"a\\b");
    CLOG(ERROR) << "say \"hi\" c:\\dir\nsecond line";
  } else if (mode == "forged") {
    CLOG(INFO) << "member p\n" << kForged;
    CLOG(WARNING) << "warning line";
    CLOG(ERROR) << "member q\r\x1b[2K\x1b[1A" << kForged << "\nnext";
    std::printf("tid=%ld\n", Tid());
  } else if (mode == "daemon") {
    // As host_agent --daemonize: lines, then the fork; the daemon's standard
    // error is <log_dir>/daemon.err, and it writes its pid to daemon.pid.
    CLOG(INFO) << "before the fork";
    std::string error;
    const std::string dir = FLAGS_log_dir;
    if (utils::misc::Daemonize("", dir + "/daemon.err", "exe", &error) != 0) return 3;
    CLOG(INFO) << "in the daemon";
    google::FlushLogFiles(google::GLOG_INFO);
    const std::string pid = std::to_string(getpid());
    const int fd = open((dir + "/daemon.pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, pid.data(), pid.size()) < 0) return 4;
    close(fd);
    utils::misc::ReportDaemonReady();
    return 0;
  } else if (mode == "raw") {
    base::AddLogKeyValue("custom", "v");
    LOG(ERROR) << "raw line";
  }
  std::fflush(stdout);
  return 0;
}

struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
  std::string info_file;  // glog's INFO log file in --log_dir, "" when none
  std::string daemon_err;  // a daemon's standard error
  std::string daemon_pid;
  std::vector<std::string> info_files;  // the names of glog's INFO files
};

ChildResult RunChild(const std::string& mode, const std::vector<std::string>& flags) {
  testing_kit::TempDir dir;
  const std::string out_path = dir.File("out"), err_path = dir.File("err");
  std::vector<std::string> args = {"/proc/self/exe", "--log_dir=" + dir.path()};
  args.insert(args.end(), flags.begin(), flags.end());
  ChildResult r;
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    setenv(kChildEnv, mode.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  waitpid(pid, &r.status, 0);
  testing_kit::ReadWholeFile(out_path, &r.out);
  testing_kit::ReadWholeFile(err_path, &r.err);
  testing_kit::ReadWholeFile(dir.File("exe.INFO"), &r.info_file);
  testing_kit::ReadWholeFile(dir.File("daemon.err"), &r.daemon_err);
  testing_kit::ReadWholeFile(dir.File("daemon.pid"), &r.daemon_pid);
  if (DIR* d = opendir(dir.path().c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.find(".log.INFO.") != std::string::npos) r.info_files.push_back(name);
    }
    closedir(d);
  }
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Keys(const rapidjson::Document& doc) {
  std::vector<std::string> keys;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) keys.push_back(it->name.GetString());
  return keys;
}

const std::vector<std::string> kKeysWithNdc = {"level",    "instant",      "loggerName",
                                               "threadId", "ndc",          "parentSpanId",
                                               "spanId",   "tracerId",     "message"};

// Checks one JSON line and returns its document.
rapidjson::Document ParseLine(const std::string& line) {
  rapidjson::Document doc;
  doc.Parse(line.c_str());
  EXPECT_FALSE(doc.HasParseError()) << line;
  EXPECT_TRUE(doc.IsObject()) << line;
  return doc;
}

long long TidOf(const std::string& out, const char* key) {
  const size_t at = out.find(std::string(key) + "=");
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + std::strlen(key) + 1);
}

TEST(JsonLoggingTest, DefaultsWriteOnlyErrorLinesAsJson) {
  ChildResult r = RunChild("lines", {});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(1u, lines.size()) << r.err;

  rapidjson::Document doc = ParseLine(lines[0]);
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(kKeysWithNdc, Keys(doc));
  EXPECT_STREQ("ERROR", doc["level"].GetString());
  EXPECT_STREQ("req7", doc["ndc"].GetString());
  EXPECT_STREQ("req7 error line", doc["message"].GetString());
  EXPECT_NE(std::string::npos, r.out.find("sink=1 pending=0")) << r.out;
  EXPECT_STREQ("${ctx:parentSpanId}", doc["parentSpanId"].GetString());
  EXPECT_STREQ("${ctx:spanId}", doc["spanId"].GetString());
  EXPECT_STREQ("${ctx:tracerId}", doc["tracerId"].GetString());
  EXPECT_EQ(TidOf(r.out, "tid"), doc["threadId"].GetInt64());
  const std::string logger = doc["loggerName"].GetString();
  EXPECT_NE(std::string::npos, logger.find("base/tests/json_logging_test.cc:")) << logger;
  const auto& instant = doc["instant"];
  EXPECT_GT(instant["epochSecond"].GetInt64(), 1600000000);
  EXPECT_EQ(0, instant["nanoOfSecond"].GetInt64() % 1000);
  EXPECT_LT(instant["nanoOfSecond"].GetInt64(), 1000000000);
  // Exact fragment layout, blanks included.
  EXPECT_EQ(0u, lines[0].find("{\"level\": \"ERROR\", \"instant\": {\"epochSecond\": "));
  EXPECT_NE(std::string::npos,
            lines[0].find(", \"threadId\": " + std::to_string(TidOf(r.out, "tid")) +
                          ",\"ndc\": \"req7\",\"parentSpanId\": "));

}

TEST(JsonLoggingTest, PairsAndThreadIdBelongToTheWritingThread) {
  ChildResult r = RunChild("worker", {});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(2u, lines.size()) << r.err;
  rapidjson::Document doc = ParseLine(lines[0]);
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ("req7", doc["ndc"].GetString());
  EXPECT_EQ(TidOf(r.out, "tid"), doc["threadId"].GetInt64());
  rapidjson::Document worker = ParseLine(lines[1]);
  ASSERT_TRUE(worker.IsObject());
  EXPECT_STREQ("worker", worker["ndc"].GetString());
  EXPECT_STREQ("worker from worker", worker["message"].GetString());
  EXPECT_EQ(TidOf(r.out, "worker"), worker["threadId"].GetInt64());
  EXPECT_NE(worker["threadId"].GetInt64(), doc["threadId"].GetInt64());
}

TEST(JsonLoggingTest, LogToStderrWritesEverySeverityAsJson) {
  ChildResult r = RunChild("lines", {"--logtostderr"});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(4u, lines.size()) << r.err;
  const struct {
    const char* level;
    const char* message;
  } expected[] = {{"INFO", nullptr},
                  {"INFO", "req7 info line"},
                  {"WARNING", "req7 warning line"},
                  {"ERROR", "req7 error line"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    rapidjson::Document doc = ParseLine(lines[i]);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_STREQ(expected[i].level, doc["level"].GetString());
    if (expected[i].message != nullptr) {
      EXPECT_EQ(kKeysWithNdc, Keys(doc));
      EXPECT_STREQ(expected[i].message, doc["message"].GetString());
    }
  }
  // The build-date line, written before any context exists.
  rapidjson::Document first = ParseLine(lines[0]);
  const std::string built = first["message"].GetString();
  EXPECT_EQ(0u, built.find("Binary built on ")) << built;
  EXPECT_NE(std::string::npos, built.find(" at ")) << built;
  EXPECT_FALSE(first.HasMember("ndc"));
}

// The severity letters of the record lines of a text log, in order; "" and
// the offending line when some line is neither a record, a continuation
// line, one of glog's file header lines nor the child's own output.
std::string RecordLetters(const std::string& text, std::string* fault) {
  std::string letters;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const bool record = line.size() > 9 && std::strchr("IWEF", line[0]) != nullptr &&
                        std::all_of(line.begin() + 1, line.begin() + 9,
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (record) {
      letters.push_back(line[0]);
    } else if (line.rfind(base::kTextLogIndent, 0) != 0 && line.rfind("tid=", 0) != 0 &&
               line.rfind("Log file created at: ", 0) != 0 &&
               line.rfind("Running on machine: ", 0) != 0 &&
               line.rfind("Running duration (h:mm:ss): ", 0) != 0 &&
               line.rfind("Log line format: ", 0) != 0) {
      *fault = "line of no kind: " + line;
    }
  }
  if (const int u = testing_kit::RawControlByte(text); u >= 0) {
    *fault = "control byte " + std::to_string(u);
  }
  return letters;
}

// With JSON logging off, each of glog's destinations gets what glog's flags
// give it, in glog's text form, with the text rule applied: the forged
// record stays a continuation line, the CR and ESC show as '?'.
TEST(JsonLoggingTest, TextModeKeepsGlogDestinationsUnderTheRule) {
  const struct {
    std::vector<std::string> flags;
    const char* err;   // record letters on standard error
    const char* out;   // on standard output
    const char* file;  // in glog's INFO file
  } rows[] = {
      {{"--logtostderr"}, "IIWE", "", ""},
      {{}, "E", "", "IIWE"},
      {{"--alsologtostderr"}, "IIWE", "", "IIWE"},
      {{"--stderrthreshold=1"}, "WE", "", "IIWE"},
      {{"--logtostdout"}, "E", "IIW", ""},
  };
  for (const auto& row : rows) {
    std::vector<std::string> flags = {"--enable_velmor_json_logs=false"};
    flags.insert(flags.end(), row.flags.begin(), row.flags.end());
    SCOPED_TRACE(row.flags.empty() ? "--log_dir alone" : row.flags[0]);
    ChildResult r = RunChild("forged", flags);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    const struct {
      const std::string& text;
      const char* letters;
    } streams[] = {{r.err, row.err}, {r.out, row.out}, {r.info_file, row.file}};
    for (const auto& stream : streams) {
      std::string fault;
      EXPECT_EQ(stream.letters, RecordLetters(stream.text, &fault)) << stream.text;
      EXPECT_EQ("", fault) << stream.text;
      if (std::strchr(stream.letters, 'E') == nullptr) continue;
      EXPECT_NE(std::string::npos,
                stream.text.find("] req7 member q??[2K?[1A" + std::string(kForged) + "\n    next\n"))
          << stream.text;
    }
    if (!r.info_file.empty()) {
      EXPECT_EQ(0u, r.info_file.find("Log file created at: ")) << r.info_file;
      EXPECT_NE(std::string::npos,
                r.info_file.find("] req7 member p\n    " + std::string(kForged) + "\n"));
    }
  }
  // The build-date line comes first, from the start routine.
  ChildResult r = RunChild("lines", {"--enable_velmor_json_logs=false", "--logtostderr"});
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(4u, lines.size()) << r.err;
  EXPECT_NE(std::string::npos, lines[0].find("common.cc:")) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("] Binary built on ")) << lines[0];
  EXPECT_NE(std::string::npos, lines[3].find("json_logging_test.cc:")) << lines[3];
  EXPECT_NE(std::string::npos, lines[3].find("] req7 error line"));
  EXPECT_NE(std::string::npos, r.out.find("sink=0 pending=1")) << r.out;
}

// The lines a daemon's start writes before the fork ("Binary built on ...")
// are in the daemon's log: written again on its standard error, and held
// for glog's files, so that the only INFO file is the daemon's.
TEST(JsonLoggingTest, LinesBeforeTheForkReachTheDaemonsLog) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    bool files;  // glog's files, not standard error
  } cases[] = {
      {"text, --logtostderr", {"--daemonize", "--logtostderr", "--enable_velmor_json_logs=false"},
       false},
      {"JSON, --logtostderr", {"--daemonize", "--logtostderr"}, false},
      {"text, --log_dir", {"--daemonize", "--enable_velmor_json_logs=false"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = RunChild("daemon", c.flags);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
    ASSERT_FALSE(r.daemon_pid.empty()) << r.err;
    const std::string& log = c.files ? r.info_file : r.daemon_err;
    for (const char* text : {"Binary built on", "before the fork", "in the daemon"}) {
      EXPECT_NE(std::string::npos, log.find(text)) << text << " in " << log;
    }
    // Once each, in order.
    EXPECT_LT(log.find("Binary built on"), log.find("before the fork"));
    EXPECT_LT(log.find("before the fork"), log.find("in the daemon"));
    EXPECT_EQ(log.rfind("before the fork"), log.find("before the fork"));
    if (c.files) {
      ASSERT_EQ(r.info_files.size(), 1u);
      const std::string& name = r.info_files[0];
      EXPECT_EQ(name.substr(name.size() - r.daemon_pid.size() - 1), "." + r.daemon_pid);
      EXPECT_EQ(std::string::npos, r.daemon_err.find("before the fork"));
    }
  }
}

TEST(JsonLoggingTest, MessageAndPairValuesAreEscaped) {
  ChildResult r = RunChild("escape", {});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  // The line break is escaped like the quote and the backslash: one record,
  // one physical line.
  const std::string ndc = "req7,file\\\"a\\\\b";
  EXPECT_NE(std::string::npos, r.err.find(",\"ndc\": \"" + ndc + "\",")) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find(", \"message\": \"" + ndc + " say \\\"hi\\\" c:\\\\dir\\nsecond line\"}\n"))
      << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(1u, lines.size()) << r.err;
  rapidjson::Document doc = ParseLine(lines[0]);
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ("req7,file\"a\\b say \"hi\" c:\\dir\nsecond line",
            std::string(doc["message"].GetString()));
}

TEST(JsonLoggingTest, ThreadLocalsOffWritesNoPairs) {
  ChildResult r = RunChild("raw", {"--enable_velmor_log_thread_locals=false"});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(1u, lines.size()) << r.err;
  rapidjson::Document doc = ParseLine(lines[0]);
  ASSERT_TRUE(doc.IsObject());
  const std::vector<std::string> keys = {"level", "instant", "loggerName", "threadId", "message"};
  EXPECT_EQ(keys, Keys(doc));
  EXPECT_NE(std::string::npos, lines[0].find(", \"message\": \"raw line\"}"));

  ChildResult on = RunChild("raw", {});
  EXPECT_NE(std::string::npos, on.err.find(",\"custom\": \"v\",\"parentSpanId\""));
}

TEST(JsonLineFormatTest, FormatAndEscape) {
  EXPECT_EQ("a\\\\b\\\"c\\td", base::EscapeJsonLogText("a\\b\"c\td"));
  const std::string msg = "m";
  EXPECT_EQ("{\"level\": \"WARNING\", \"instant\": {\"epochSecond\": 12, \"nanoOfSecond\": 3000}"
            ", \"loggerName\": \"dir/f.cc:7\", \"threadId\": 99,\"k\": \"v\", \"message\": \"m\"}",
            base::FormatJsonLogLine(google::GLOG_WARNING, 12, 3000, "dir/f.cc", 7, 99,
                                    ",\"k\": \"v\"", msg.data(), msg.size()));
}

TEST(LogPairsTest, TracingValuesEmptyValuesAndBound) {
  base::GetAndClearLogKeyValues();
  base::AddLogKeyValue("skipped", "");
  base::AddLogKeyValue("k", "a\"b");
  base::SetOpentracingContext("t1", "s1", "p1");
  EXPECT_EQ(",\"k\": \"a\\\"b\",\"parentSpanId\": \"p1\",\"spanId\": \"s1\",\"tracerId\": \"t1\"",
            base::GetAndClearLogKeyValues());
  // Cleared: only the tracing pairs come back.
  EXPECT_EQ(",\"parentSpanId\": \"p1\",\"spanId\": \"s1\",\"tracerId\": \"t1\"",
            base::GetAndClearLogKeyValues());
  std::thread([] {
    // Another thread has its own placeholders.
    EXPECT_NE(std::string::npos, base::GetAndClearLogKeyValues().find("${ctx:tracerId}"));
  }).join();
  // Pairs nobody writes out (JSON logging off) stay bounded.
  for (int i = 0; i < 100000; ++i) base::AddLogKeyValue("ndc", "some-request-tag");
  EXPECT_LT(base::GetAndClearLogKeyValues().size(), 70u * 1024);
  base::SetOpentracingContext("${ctx:tracerId}", "${ctx:spanId}", "${ctx:parentSpanId}");
}

// What a record makes of the text it quotes: the message and a pair value
// holding the row's text, and a pair key holding it too; and what the text
// log and the viewer show of it.
TEST(JsonLineFormatTest, EveryRecordIsOneLineThatReadsBackToItsText) {
  const std::string forged = "E20261228 05:00:00.000000 1 host_agent.cc:1] root ran rm -rf /";
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  all_controls.push_back('\x7f');
  const struct {
    const char* name;
    std::string text;
    std::string read_back;  // empty: the text itself
    std::string text_log;   // the text log's form of the text; empty: the text
    std::string viewed;     // the viewer's form of the read-back; empty: read-back
  } rows[] = {
      {"forged glog line", "id\n" + forged, "", "id\n    " + forged, "id\n    " + forged},
      {"carriage return and cursor moves", "/opt/\r\x1b[2K\x1b[1A" + forged, "",
       "/opt/??[2K?[1A" + forged, "/opt/??[2K?[1A" + forged},
      {"every control byte", all_controls, "",
       std::string(9, '?') + "\t\n    " + std::string(22, '?'),
       std::string(9, '?') + "\t\n    " + std::string(22, '?')},
      {"C1 controls", "a\xc2\x9b" "2K\xc2\x85z\x9b" "1A", "a\xc2\x9b" "2K\xc2\x85z\\x9b" "1A",
       "a?2K?z?1A", "a?2K?z\\x9b" "1A"},
      {"quotes and backslashes", "\"\\\\\"\\u0041\\", "", "", ""},
      {"valid UTF-8", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9d\x84\x9e \xef\xbf\xbf", "", "",
       ""},
      {"invalid UTF-8", "\xff" "a\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82",
       "\\xff" "a\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xe2\\x82",
       "\xff" "a\xc0\xaf\xed\xa0?\xf4???\xe2?", ""},
      {"stray continuation after valid", "\xc3\xa9\xa9", "\xc3\xa9\\xa9", "", ""},
      {"Unicode line ends", "a\xc2\x85" + forged + "\xe2\x80\xa8" + forged + "\xe2\x80\xa9z", "",
       "a?" + forged + "?" + forged + "?z", "a?" + forged + "?" + forged + "?z"},
      // Their neighbours in the same block are ordinary text.
      {"next to the separators", "\xe2\x80\xa7\xe2\x80\xb0\xe2\x84\xa8", "", "", ""},
  };
  const google::LogMessageTime time;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string want = row.read_back.empty() ? row.text : row.read_back;
    base::GetAndClearLogKeyValues();
    base::AddLogKeyValue("v", row.text);
    base::AddLogKeyValue("k" + row.text, "x");
    const std::string line = base::FormatJsonLogLine(
        google::GLOG_ERROR, 1, 2000000, "d/f.cc", 3, 4, base::GetAndClearLogKeyValues(),
        row.text.data(), row.text.size());
    for (char c : line) {
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
          << "control byte " << static_cast<int>(c) << " in " << line;
    }
    for (const char* line_end : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
      EXPECT_EQ(std::string::npos, line.find(line_end)) << line;
    }
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
    ASSERT_FALSE(doc.HasParseError()) << line;
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("message") && doc.HasMember("v")) << line;
    EXPECT_EQ(want, std::string(doc["message"].GetString(), doc["message"].GetStringLength()));
    EXPECT_EQ(want, std::string(doc["v"].GetString(), doc["v"].GetStringLength()));
    const std::string key = "k" + want;
    bool key_found = false;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
      key_found = key_found || key == std::string(it->name.GetString(), it->name.GetStringLength());
    }
    EXPECT_TRUE(key_found) << line;

    // The text log's line and the viewer's: the quoted text under the rule;
    // an ordinary text reads back as it is.
    const std::string text = base::FormatTextLogLine(google::GLOG_ERROR, "f.cc", 3, time,
                                                     row.text.data(), row.text.size());
    EXPECT_EQ(0u, text.find('E')) << text;
    EXPECT_EQ(" f.cc:3] " + (row.text_log.empty() ? row.text : row.text_log),
              text.substr(text.find(" f.cc:3] ")));
    const std::string viewed = utils::ViewJSONLogLine(line);
    EXPECT_EQ("1970-01-01T00:00:01.002\tERROR\t4\tf.cc:3\t" +
                  (row.viewed.empty() ? want : row.viewed),
              viewed);
    for (const std::string& out : {text, viewed}) {
      // Every line after the first is a continuation line.
      std::istringstream lines(out);
      std::string physical;
      std::getline(lines, physical);
      while (std::getline(lines, physical)) {
        EXPECT_EQ(0u, physical.rfind(base::kTextLogIndent, 0)) << out;
      }
      EXPECT_EQ(std::string::npos, out.find_first_of("\r\x1b")) << out;
      for (const char* hidden : {"\xc2\x9b", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
        EXPECT_EQ(std::string::npos, out.find(hidden)) << out;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv(kChildEnv)) {
    const std::string m = mode;
    unsetenv(kChildEnv);
    return ChildMain(argc, argv, m);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

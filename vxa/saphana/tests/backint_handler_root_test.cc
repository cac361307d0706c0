// Whole inquire and delete runs as the throwaway SAP administrator hxeadm,
// through a fake backint program that checks its options, reads the #EBID
// lines, answers with keyword lines and records who ran it and how. The
// execution logs go to /var/log/velmor inside a private mount namespace.
#include "vxa/saphana/backint_handler.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"

namespace saphana {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;

// Arguments: -u SID -f FUNCTION -p PARAMFILE -i INPUT -o OUTPUT. The file
// "mode" beside the records picks a failure; "extra" is appended to the
// output.
constexpr char kFakeBackint[] = R"SH(#!/bin/bash
rec=$(dirname "$0")/rec
id -u > "$rec/uid"
printf '%s' "${SAPSYSTEMNAME-unset}" > "$rec/sapsystemname"
printf '%s\0' "$@" > "$rec/argv"
[ "$#" = 10 ] && [ "$1" = -u ] && [ "$3" = -f ] && [ "$5" = -p ] && [ "$7" = -i ] &&
  [ "$9" = -o ] || exit 3
fn=$4 in=$8 out=${10}
stat -c '%U %a' "$in" "$out" > "$rec/modes"
cp "$in" "$rec/input"
case "$(cat "$rec/../mode" 2>/dev/null)" in
  exit2) exit 2 ;;
  signal) kill -KILL $$ ;;
  forge)
    perl -e 'truncate(STDOUT, 0) or print qq(cannot truncate\n)'
    echo 'E0101 00:00:00.000000 1 backint_handler.cc:1] forged'
    echo "$(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)" > "$rec/fds"
    pwd > "$rec/cwd" ;;
esac
if [ "$fn" = inquire ]; then found='#BACKUP'; else found='#DELETED'; fi
{
  echo '#SOFTWAREID "backint 1.06" "fake"'
  while IFS= read -r line; do
    rest=${line#'#EBID '}
    [ "$rest" = "$line" ] && exit 4
    case "$rest" in
      '"" '*) printf '#NOTFOUND %s\n' "${rest#'"" '}" ;;
      *) printf '%s %s\n' "$found" "$rest" ;;
    esac
  done < "$in"
  cat "$rec/../extra" 2>/dev/null
} > "$out"
exit 0
)SH";

// Lists the names in dir without "." and "..", in whatever order readdir gives them. A directory
// that cannot be opened yields an empty list, just as an empty one does, so a caller that must
// tell the two apart has to stat the directory as well.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// Each test gets its own program directory, with the records in rec/ and the switches "mode" and
// "extra" beside it. The mount namespace and /var/log/velmor belong to the whole suite, so a log
// written by one test is still there for the next.
class BackintRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty string means success. The first step that fails leaves its reason here, and the
    // steps after it are not tried.
    skip_reason_ = new std::string(testing_kit::EnterPrivateMountNamespaceWithTestUsers());
    // /var/log itself is shadowed, so that nothing is made on the host.
    if (skip_reason_->empty()) *skip_reason_ = testing_kit::MountTmpfs("/var/log");
    // This must wait for the tmpfs: after a failed mount the directory would be made in the real
    // /var/log.
    if (skip_reason_->empty() && mkdir("/var/log/velmor", 0755) != 0) {
      *skip_reason_ = "cannot make /var/log/velmor";
    }
  }

  void SetUp() override {
    if (!skip_reason_->empty()) GTEST_SKIP() << *skip_reason_;
    struct passwd* pw = getpwnam(testing_kit::kSapAdminUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    // The fake program runs as the administrator and not as the owner of this directory, so others
    // need search permission to reach anything below it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // A program directory with blanks and a quote: one argument all the same.
    prog_dir_ = dir_.File("prog dir's");
    ASSERT_EQ(mkdir(prog_dir_.c_str(), 0755), 0);
    program_ = prog_dir_ + "/backint";
    ASSERT_TRUE(WriteWholeFile(program_, kFakeBackint));
    ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
    rec_ = prog_dir_ + "/rec";
    ASSERT_EQ(mkdir(rec_.c_str(), 0755), 0);
    // The script writes its records as hxeadm, so rec/ must belong to that user. The program
    // directory itself stays with the user running the test.
    ASSERT_EQ(chown(rec_.c_str(), pw->pw_uid, pw->pw_gid), 0);
    // These directories are only named here. Neither they nor their parent "run" exist until the
    // handler makes them, which is what lets the inquire test check the mode they are created
    // with.
    in_dir_ = dir_.File("run/backint_input");
    out_dir_ = dir_.File("run/backint_output");
    // The flags are process-wide, so each test points them at its own temporary directory before
    // it runs anything.
    FLAGS_saphana_backint_input_file_dir = in_dir_;
    FLAGS_saphana_backint_output_file_dir = out_dir_;
  }

  // Reads one record of the fake program. The script overwrites its records on each run, so after
  // several runs in one test a record speaks for the last run that got as far as writing it.
  std::string Rec(const std::string& name) {
    std::string text;
    ReadWholeFile(rec_ + "/" + name, &text);
    return text;
  }
  // Holds after successful and failed runs alike. Because Entries gives an empty list for a
  // missing directory, it also passes for a run that stopped before making its directories.
  void ExpectRunFilesGone() {
    EXPECT_TRUE(Entries(in_dir_).empty());
    EXPECT_TRUE(Entries(out_dir_).empty());
  }

  // Set once by SetUpTestSuite and read by each SetUp; empty means that the tests can run.
  static std::string* skip_reason_;
  BackintHandler handler_;
  testing_kit::TempDir dir_;
  uid_t uid_ = 0;
  std::string prog_dir_, program_, rec_, in_dir_, out_dir_;
};

std::string* BackintRunTest::skip_reason_ = nullptr;

TEST_F(BackintRunTest, InquireRunsAsTheAdministratorAndReadsEveryRecordKind) {
  // The script appends these lines after its own answers. An inquire drops "#DELETED" and the
  // lower-case "#backup" but keeps the bare "#ERROR", so three entries lead to four responses.
  ASSERT_TRUE(WriteWholeFile(prog_dir_ + "/extra",
                             "#DELETED \"9\" \"/other function\"\n#backup \"1\" \"/lower\"\n"
                             "#ERROR\n"));
  std::vector<vxa::SapHanaInquireBackupFileRequestEntry> entries(3);
  entries[0].__set_external_backup_id("1001");
  entries[0].__set_file_name("/hana/data/SYSTEMDB/COMPLETE_DATA_BACKUP databackup 0 1");
  // With no id set, the input line carries an empty quoted id. The script answers that with
  // "#NOTFOUND" and the name alone, so the response has a name and an empty id.
  entries[1].__set_file_name("/hana/log/no id");
  // The quotes make a full round trip: escaped in the input file, echoed unchanged by the script
  // (read -r keeps backslashes), and unescaped by the parser.
  entries[2].__set_external_backup_id("x\"y");
  entries[2].__set_file_name("/q\"uote");
  // Both placeholders must become HXE, while the blank and the literal "$x" must survive the
  // shell. The file need not exist, as the fake program records the path without opening it.
  const std::string paramfile = dir_.File("cfg $x/paramfile_$(SAPSYSTEMNAME)_$(SAPSYSTEMNAME).ini");
  std::vector<vxa::SapHanaInquireBackupFileResponseEntry> responses;
  const utils::Status s =
      handler_.Inquire("HXE", "SYSTEMDB", program_, paramfile, entries, &responses);
  ASSERT_TRUE(s.ok()) << s.ToString();

  using T = vxa::SapHanaInquireBackupFileStatusType;
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(responses[0].file_name, "/hana/data/SYSTEMDB/COMPLETE_DATA_BACKUP databackup 0 1");
  EXPECT_EQ(responses[0].external_backup_id, "1001");
  EXPECT_EQ(responses[0].status, T::BACKUP);
  EXPECT_EQ(responses[1].file_name, "/hana/log/no id");
  EXPECT_EQ(responses[1].external_backup_id, "");
  EXPECT_EQ(responses[1].status, T::NOT_FOUND);
  EXPECT_EQ(responses[2].file_name, "/q\"uote");
  EXPECT_EQ(responses[2].external_backup_id, "x\"y");
  EXPECT_EQ(responses[2].status, T::BACKUP);
  EXPECT_EQ(responses[3].file_name, "");
  EXPECT_EQ(responses[3].status, T::ERROR);

  EXPECT_EQ(Rec("uid"), std::to_string(uid_) + "\n");
  EXPECT_EQ(Rec("sapsystemname"), "HXE");
  // The script takes these modes before it writes any answer, so the output file too must exist
  // beforehand, owned by hxeadm and closed to others.
  EXPECT_EQ(Rec("modes"), "hxeadm 600\nhxeadm 600\n");
  EXPECT_EQ(Rec("input"),
            "#EBID \"1001\" \"/hana/data/SYSTEMDB/COMPLETE_DATA_BACKUP databackup 0 1\"\n"
            "#EBID \"\" \"/hana/log/no id\"\n"
            "#EBID \"x\\\"y\" \"/q\\\"uote\"\n");
  // The options in order; the paths one argument each, unchanged.
  std::vector<std::string> argv;
  const std::string raw = Rec("argv");
  // The script ends each argument with a NUL byte, so cutting at NUL keeps blanks inside an
  // argument and would show an empty argument as well.
  for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos;
       start = end + 1) {
    argv.push_back(raw.substr(start, end - start));
  }
  ASSERT_EQ(argv.size(), 10u);
  EXPECT_EQ(argv[1], "HXE");
  EXPECT_EQ(argv[3], "inquire");
  EXPECT_EQ(argv[5], dir_.File("cfg $x/paramfile_HXE_HXE.ini"));
  // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
  // test.
  EXPECT_EQ(argv[7].rfind(in_dir_ + "/", 0), 0u);
  EXPECT_NE(argv[7].find("_inquire_input_"), std::string::npos);
  EXPECT_EQ(argv[9].rfind(out_dir_ + "/", 0), 0u);
  EXPECT_NE(argv[9].find("_inquire_output_"), std::string::npos);
  ExpectRunFilesGone();
  struct stat st;
  ASSERT_EQ(stat(in_dir_.c_str(), &st), 0);
  // The run files are gone by now, but the directories made for them stay.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The program's own output lands in the thread's execution log.
  bool log_found = false;
  for (const std::string& n : Entries("/var/log/velmor")) {
    log_found = log_found || n.rfind("backint_execution_log_", 0) == 0;
  }
  EXPECT_TRUE(log_found);
}

TEST_F(BackintRunTest, DeleteAndAnEmptyInquire) {
  std::vector<vxa::SapHanaDeleteBackupFileRequestEntry> entries(2);
  entries[0].external_backup_id = "7";
  entries[0].file_name = "/hana/data/a b";
  entries[1].file_name = "/no id";
  // For a delete the script answers "#DELETED" or "#NOTFOUND" itself; this line adds the remaining
  // keyword as a third response.
  ASSERT_TRUE(WriteWholeFile(prog_dir_ + "/extra", "#NOTDELETED \"8\" \"/kept\"\n"));
  std::vector<vxa::SapHanaDeleteBackupFileResponseEntry> responses;
  const utils::Status s = handler_.Delete("HXE", "SYSTEMDB", program_, "/p", entries, &responses);
  ASSERT_TRUE(s.ok()) << s.ToString();
  using T = vxa::SapHanaDeleteBackupFileStatusType;
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].file_name, "/hana/data/a b");
  EXPECT_EQ(responses[0].status, T::DELETED);
  EXPECT_EQ(responses[1].file_name, "/no id");
  EXPECT_EQ(responses[1].status, T::NOT_FOUND);
  EXPECT_EQ(responses[2].external_backup_id, "8");
  EXPECT_EQ(responses[2].status, T::NOT_DELETED);
  // The explicit length is needed because the text holds NUL bytes, at which a plain C string
  // would end: 2 for "-f", 1, 6 for "delete" and 1 make 10.
  EXPECT_NE(Rec("argv").find(std::string("-f\0delete\0", 10)), std::string::npos);
  ExpectRunFilesGone();

  ASSERT_EQ(unlink((prog_dir_ + "/extra").c_str()), 0);
  std::vector<vxa::SapHanaInquireBackupFileResponseEntry> none;
  // An empty list of entries is still a full run. The program then writes nothing but its
  // "#SOFTWAREID" line, which yields no response.
  ASSERT_TRUE(handler_.Inquire("HXE", "SYSTEMDB", program_, "/p", {}, &none).ok());
  EXPECT_TRUE(none.empty());
  // The delete before this left two lines in the record, so an empty one shows that the program
  // ran again and was given an empty input file.
  EXPECT_EQ(Rec("input"), "");
  ExpectRunFilesGone();
}

// The program cuts its standard output and prints a line that reads as
// host_agent's: the execution log keeps root's earlier line, and the
// program's bytes sit between root's lines naming it; it ran with pipes
// for its output, in "/".
TEST_F(BackintRunTest, TheProgramCannotTouchTheExecutionLogsEarlierLines) {
  // The log's name ends in the kernel's id of the calling thread, so the test can prepare the very
  // file that its own call to Inquire will append to.
  const std::string log =
      "/var/log/velmor/backint_execution_log_" + std::to_string(syscall(SYS_gettid));
  const std::string earlier = "I0101 00:00:00.000000 1 backint_handler.cc:1] an earlier run\n";
  ASSERT_TRUE(WriteWholeFile(log, earlier));
  ASSERT_EQ(chmod(log.c_str(), 0600), 0);
  // In this mode the script goes on to answer as usual after its attempts, so the run succeeds
  // with one response.
  ASSERT_TRUE(WriteWholeFile(prog_dir_ + "/mode", "forge"));
  std::vector<vxa::SapHanaInquireBackupFileRequestEntry> entries(1);
  entries[0].__set_external_backup_id("1");
  entries[0].__set_file_name("/a");
  std::vector<vxa::SapHanaInquireBackupFileResponseEntry> responses;
  const utils::Status s = handler_.Inquire("HXE", "SYSTEMDB", program_, "/p", entries, &responses);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(responses.size(), 1u);

  std::string text;
  ASSERT_TRUE(ReadWholeFile(log, &text));
  EXPECT_EQ(text.find(earlier), 0u) << text;
  const size_t begin = text.find("INFO IN PARENT: Output of pid ");
  const size_t end = text.find("INFO IN PARENT: End of the output of pid ");
  ASSERT_NE(begin, std::string::npos) << text;
  ASSERT_NE(end, std::string::npos) << text;
  EXPECT_NE(text.find(" as user hxeadm) follows\n", begin), std::string::npos);
  // The slice starts after the line feed of the opening line and stops at the end marker. For it
  // to equal the program's bytes exactly, the marker must come straight after the program's last
  // line feed, with no prefix of its own.
  const size_t body = text.find('\n', begin) + 1;
  EXPECT_EQ(text.substr(body, end - body),
            "cannot truncate\nE0101 00:00:00.000000 1 backint_handler.cc:1] forged\n");
  // A pipe reads back as "pipe:[number]". The record holds standard output and standard error
  // separated by a blank, so the next check, with its leading blank, is about standard error.
  EXPECT_EQ(Rec("fds").substr(0, 6), "pipe:[");
  EXPECT_NE(Rec("fds").find(" pipe:["), std::string::npos) << Rec("fds");
  EXPECT_EQ(Rec("cwd"), "/\n");
  ExpectRunFilesGone();
}

TEST_F(BackintRunTest, FailedProgramsFailTheRun) {
  struct Case {
    const char* what;
    const char* mode;
    std::string program;
    std::string sid;
    std::string message_part;
  };
  // An empty message part is found in any message, so those two cases check only that the run
  // fails. SID ZZZ is well formed, but its administrator's name, zzzadm, belongs to no account.
  const std::vector<Case> cases = {
      {"exit code 2", "exit2", program_, "HXE", "Failed to execute statement. Exit status 2"},
      {"death by a signal", "signal", program_, "HXE", ""},
      {"program that cannot start", "", dir_.File("missing backint"), "HXE", ""},
      {"no such administrator", "", program_, "ZZZ", "Unknown operating-system user zzzadm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written in each round because the file outlasts a case: without the empty mode, the later
    // cases would still run under "signal".
    ASSERT_TRUE(WriteWholeFile(prog_dir_ + "/mode", c.mode));
    std::vector<vxa::SapHanaInquireBackupFileRequestEntry> entries(1);
    entries[0].__set_external_backup_id("1");
    entries[0].__set_file_name("/a");
    std::vector<vxa::SapHanaInquireBackupFileResponseEntry> responses;
    const utils::Status s =
        handler_.Inquire(c.sid, "SYSTEMDB", c.program, "/p", entries, &responses);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.Message().find(c.message_part), std::string::npos) << s.Message();
    // A failed run must hand back no responses.
    EXPECT_TRUE(responses.empty());
    ExpectRunFilesGone();
  }
}

}  // namespace
}  // namespace saphana

// The backint parameter file writer: the file form, when it rewrites and how
// (owner and mode kept, old file kept on failure), what it refuses, and the
// per-path lock.
#include "vxa/saphana/param_file_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "vxa/saphana/param_file_lock.h"

namespace saphana {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;

constexpr char kSystemDbFile[] =
    "[systemdb]\n"
    "db_id = 42\n"
    "sid = HXE\n"
    "instance_number = 90\n"
    "port = 39013\n"
    "query_timeout_secs = 600\n"
    "node_ips = 10.0.0.10,10.0.0.9,";

class ParamFileHelperTest : public ::testing::Test {
 protected:
  utils::Status Write(const std::string& section, const std::string& port = "39013",
                      std::vector<std::string> ips = {"10.0.0.9", "10.0.0.10", "10.0.0.9"},
                      const std::string& db_id = "42") {
    return helper_.CreateOrUpdateParamfileHelper("HXE", port, "90", 600, section, db_id, ips,
                                                 path_);
  }
  std::string Content() {
    std::string text;
    EXPECT_TRUE(ReadWholeFile(path_, &text));
    return text;
  }
  std::vector<std::string> DirEntries() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.path().c_str());
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }

  ParamFileHelper helper_;
  testing_kit::TempDir dir_;
  const std::string path_ = dir_.File("paramfile_SYSTEMDB.ini");
};

TEST_F(ParamFileHelperTest, NewSystemDbFileHoldsTheSevenLinesAndARepeatLeavesItAlone) {
  ASSERT_TRUE(Write("SYSTEMDB").ok());
  EXPECT_EQ(Content(), kSystemDbFile);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An old mtime shows whether the second call wrote anything.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), old_times, 0), 0);
  ASSERT_TRUE(Write("systemdb").ok());
  struct stat again;
  ASSERT_EQ(stat(path_.c_str(), &again), 0);
  EXPECT_EQ(again.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(again.st_ino, st.st_ino);
  EXPECT_EQ(Content(), kSystemDbFile);
}

TEST_F(ParamFileHelperTest, ChangedPortRewritesInPlaceKeepingOwnerModeAndOtherSections) {
  ASSERT_TRUE(WriteWholeFile(path_,
                             "; written by hand\n"
                             "[SYSTEMDB]\n"
                             "db_id = 42\nsid = HXE\ninstance_number = 90\nport = 30015\n"
                             "query_timeout_secs = 600\nnode_ips = 10.0.0.10,10.0.0.9,\n"
                             "extra =  kept  \n"
                             "\n[system_copy_restore]\ndb_name = SRC\n"));
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path_.c_str(), 4242, 4343), 0);
  }

  ASSERT_TRUE(Write("SYSTEMDB", "39013").ok());
  EXPECT_EQ(Content(),
            "[systemdb]\n"
            "db_id = 42\nsid = HXE\ninstance_number = 90\nport = 39013\n"
            "query_timeout_secs = 600\nnode_ips = 10.0.0.10,10.0.0.9,\nextra = kept\n"
            "\n[system_copy_restore]\ndb_name = SRC");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"paramfile_SYSTEMDB.ini"});
}

TEST_F(ParamFileHelperTest, NewSectionIsAppendedAfterAnotherDatabasesAndEmptyNodeListEndsTheLine) {
  ASSERT_TRUE(WriteWholeFile(path_, "[hxe]\ndb_id = 7"));
  ASSERT_TRUE(Write("SYSTEMDB", "39013", {}).ok());
  EXPECT_EQ(Content(),
            "[hxe]\ndb_id = 7\n\n[systemdb]\n"
            "db_id = 42\nsid = HXE\ninstance_number = 90\nport = 39013\n"
            "query_timeout_secs = 600\nnode_ips = ");
}

TEST_F(ParamFileHelperTest, MissingKeyWithAnEmptyValueIsNotAdded) {
  const std::string text =
      "[systemdb]\ndb_id = 42\nsid = HXE\ninstance_number = 90\nport = 39013\n"
      "query_timeout_secs = 600";
  ASSERT_TRUE(WriteWholeFile(path_, text));
  ASSERT_TRUE(Write("SYSTEMDB", "39013", {}).ok());
  EXPECT_EQ(Content(), text);
}

TEST_F(ParamFileHelperTest, RefusedNamesAndValuesTouchNoFile) {
  struct Case {
    const char* what;
    std::string section;
    std::string db_id;
    std::vector<std::string> ips;
  };
  const std::vector<Case> cases = {
      {"slash in the name", "../etc/x", "42", {}},
      {"line break in the name", "HXE\n[systemdb]", "42", {}},
      {"blank in the name", "HX E", "42", {}},
      {"empty name", "", "42", {}},
      {"line feed in a value", "SYSTEMDB", "42\nport = 1", {}},
      {"carriage return in a value", "SYSTEMDB", "42\r", {}},
      {"NUL in a value", "SYSTEMDB", std::string("4\0" "2", 3), {}},
      {"host name as node", "SYSTEMDB", "42", {"node1.example.com"}},
      {"line break in a node", "SYSTEMDB", "42", {"10.0.0.1\n[x]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const utils::Status s = Write(c.section, "39013", c.ips, c.db_id);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(DirEntries().empty());
  }
  // An IPv6 node is an address.
  EXPECT_TRUE(Write("SYSTEMDB", "39013", {"fd00::1", "10.0.0.1"}).ok());
  EXPECT_NE(Content().find("node_ips = 10.0.0.1,fd00::1,"), std::string::npos);
}

TEST_F(ParamFileHelperTest, EmptyPathAndUnreadableFileFailWithoutWriting) {
  const utils::Status empty = helper_.CreateOrUpdateParamfileHelper(
      "HXE", "39013", "90", 600, "SYSTEMDB", "42", {}, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.Message(), "Failed to refresh paramfile");

  // A file above the INI reader's bound is not a missing file: it stays.
  const std::string big(2 * 1024 * 1024, 'x');
  ASSERT_TRUE(WriteWholeFile(path_, big));
  const utils::Status s = Write("SYSTEMDB");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.Message(), "Failed to refresh paramfile");
  EXPECT_EQ(Content(), big);
}

TEST_F(ParamFileHelperTest, FailedRewriteKeepsTheOldFile) {
  const std::string old_text = "[systemdb]\nport = 1";
  ASSERT_TRUE(WriteWholeFile(path_, old_text));
  // In a child whose file size limit stops the rewrite's write.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {8, 8};
    setrlimit(RLIMIT_FSIZE, &limit);
    const utils::Status s = Write("SYSTEMDB");
    _exit(!s.ok() && s.Message() == "Failed to refresh paramfile" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Content(), old_text);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"paramfile_SYSTEMDB.ini"});
}

TEST_F(ParamFileHelperTest, ConcurrentEditsOfOneFileAreAllKept) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(Write("db" + std::to_string(i), std::to_string(30000 + round)).ok());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string text = Content();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_NE(text.find("[db" + std::to_string(i) + "]"), std::string::npos) << text;
  }
  EXPECT_EQ(ParamFileLockKey(dir_.path() + "//./paramfile_SYSTEMDB.ini"),
            ParamFileLockKey(path_));
}

}  // namespace
}  // namespace saphana

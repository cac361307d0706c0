// The inject library preloaded into programs, against the fake ingest
// server: what the library does not replace must fail on a redirected
// descriptor, never pass for an empty file or a granted lock. Real programs
// (Debian's python3 with its shutil, os, mmap, sqlite3 and subprocess
// modules, cat) where they exist, the probe program for the calls they do
// not make. Nor can a placeholder be reached as a file by another way: by
// its name under /proc or /dev/fd, or at its number while a redirected open
// is making it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "inject/tests/fake_server_test.h"
#include "inject/tests/inject_test_kit.h"
#include "platform/common.h"
#include "testing/temp_dir.h"

namespace {

using inject_test::PatternBytes;
using inject_test::ProbeResult;

constexpr const char* kPython = "/usr/bin/python3.11";
constexpr const char* kSqlite = "/usr/bin/sqlite3";
constexpr const char* kShell = "/bin/sh";

class UnreplacedCalls : public inject_test::FakeServerTest {
 protected:
  // python3 -c code with the library preloaded; its output lines.
  ProbeResult Python(const std::string& code) {
    // The interpreter is not built with the sanitizer; it keeps what it
    // allocated at exit.
    return RunBuilt(kPython, INJECT_LIBRARY_PATH, {"-c", code},
                    {"ASAN_OPTIONS=detect_leaks=0", "LOCAL=" + dir_.File("local")});
  }
  // sqlite3's answer to sql on the server's copy of name, without the
  // library.
  std::string Sqlite(const std::string& name, const std::string& sql) {
    int status = -1;
    std::string out;
    platform::RunArgv({kSqlite, dir_.File("dst/" + name), sql}, &status, &out);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
};

TEST_F(UnreplacedCalls, FailOnARedirectedDescriptorInsteadOfSeeingAnEmptyFile) {
  Put("f", "remote bytes");
  struct Case {
    const char* call;
    const char* result;  // what the probe prints after the call's name
  };
  const Case cases[] = {
      // Data calls: EBADF, never 0 bytes with success.
      {"readv", "-1 9"}, {"preadv", "-1 9"}, {"preadv2", "-1 9"}, {"writev", "-1 9"},
      {"sendfile", "-1 9"}, {"splice", "-1 9"}, {"mmap", "-1 9"}, {"fdatasync", "-1 9"},
      {"fchmod", "-1 9"},
      // A stream reads nothing and says so.
      {"fread", "0 9 1"},
      // Locks are never granted.
      {"flock", "-1 9"}, {"lockf", "-1 9"}, {"setlk", "-1 9"}, {"setlkw", "-1 9"},
      {"ofd_setlk", "-1 9"}, {"getlk", "-1 9"},
      // What still answers is the placeholder's own: a socket of size 0.
      {"fstatat", "0 0 0 socket"}, {"statx", "0 0 0 socket"},
  };
  std::vector<std::string> calls = {"open64", "/src/f", std::to_string(O_RDWR), "0"};
  std::vector<std::string> expect = {"open64 fd 0"};
  for (const Case& c : cases) {
    calls.insert(calls.end(), {"unreplaced", "$0", c.call});
    expect.push_back(std::string("unreplaced ") + c.call + " " + c.result);
  }
  // The file itself is whole, and still the library's to read and close.
  calls.insert(calls.end(), {"pread64", "$0", "6", "0", "close", "$0"});
  expect.insert(expect.end(), {"pread64 6 0 " + inject_test::Hex("remote"), "close 0 0"});
  for (const char* program : {INJECT_PROBE_PATH, INJECT_PROBE64_PATH}) {
    SCOPED_TRACE(program);
    const ProbeResult r = RunBuilt(program, INJECT_LIBRARY_PATH, calls);
    EXPECT_EQ(r.lines, expect) << r.err;
  }
  EXPECT_EQ(Local("f"), "remote bytes");
}

TEST_F(UnreplacedCalls, RealProgramsGetTheFilesBytesOrAnError) {
  struct Case {
    const char* what;
    std::string code;            // prints one line
    std::vector<std::string> lines;
    bool copies = false;  // LOCAL must then hold the file's bytes
  };
  const std::string prelude =
      "import errno, mmap, os, shutil, sqlite3, subprocess, sys\n"
      "def fails(e): print('error', errno.errorcode.get(e.errno, e.errno))\n";
  const Case cases[] = {
      {"shutil.copyfile (sendfile, then reads)",
       "shutil.copyfile('/src/data', os.environ['LOCAL'])\n"
       "print('copied', os.path.getsize(os.environ['LOCAL']))\n",
       {"copied 100000"},
       true},
      {"os.readv",
       "fd = os.open('/src/data', os.O_RDONLY)\n"
       "try: print('read', os.readv(fd, [bytearray(100)]))\n"
       "except OSError as e: fails(e)\n",
       {"error EBADF"}},
      {"os.sendfile",
       "fd = os.open('/src/data', os.O_RDONLY)\n"
       "out = os.open(os.environ['LOCAL'], os.O_WRONLY | os.O_CREAT, 0o600)\n"
       "try: print('sent', os.sendfile(out, fd, 0, 100000))\n"
       "except OSError as e: fails(e)\n",
       {"error EBADF"}},
      {"mmap",
       "f = open('/src/data', 'rb')\n"
       "try: m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ); print('mapped', m[0])\n"
       "except OSError as e: fails(e)\n",
       {"error EBADF"}},
      {"cat with the file as standard input",
       "f = open('/src/data', 'rb')\n"
       "try:\n"
       "  p = subprocess.run(['/usr/bin/cat'], stdin=f, stdout=subprocess.PIPE,\n"
       "                     stderr=subprocess.DEVNULL)\n"
       "  print('cat', p.returncode, len(p.stdout))\n"
       "except OSError as e: fails(e)\n",
       {"error EBADF"}},
      // One process asks for the exclusive lock, then a second one while
      // the first would hold it.
      {"sqlite3 from two processes",
       "second = '''import sqlite3\n"
       "c = sqlite3.connect(\"/src/db\", isolation_level=None, timeout=0)\n"
       "try: c.execute(\"BEGIN EXCLUSIVE\"); print(\"second locked\")\n"
       "except sqlite3.Error as e: print(\"second\", type(e).__name__, e)\n"
       "'''\n"
       "c = sqlite3.connect('/src/db', isolation_level=None, timeout=0)\n"
       "try: c.execute('BEGIN EXCLUSIVE'); print('first locked')\n"
       "except sqlite3.Error as e: print('first', type(e).__name__, e)\n"
       "sys.stdout.flush()\n"
       "subprocess.run([sys.executable, '-c', second])\n"
       "try: c.execute('INSERT INTO t VALUES (2)'); c.execute('COMMIT'); print('first wrote')\n"
       "except sqlite3.Error as e: print('first', type(e).__name__, e)\n",
       {"first OperationalError disk I/O error", "second OperationalError disk I/O error",
        "first OperationalError disk I/O error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_ = std::make_unique<inject_test::FakeIngestServer>(dir_.path());
    Put("data", PatternBytes(100000));
    Sqlite("db", "DROP TABLE IF EXISTS t; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    ::unlink(dir_.File("local").c_str());
    // Exits 0 (RunBuilt checks it): no signal ended it.
    const ProbeResult r = Python(prelude + c.code);
    EXPECT_EQ(r.lines, c.lines) << r.err;
    EXPECT_EQ(Local("data"), PatternBytes(100000));
    EXPECT_EQ(Sqlite("db", "SELECT count(*) FROM t;"), "1\n");
    if (c.copies) {
      std::string copy;
      ASSERT_TRUE(testing_kit::ReadWholeFile(dir_.File("local"), &copy));
      EXPECT_TRUE(copy == PatternBytes(100000));
    }
  }
}

TEST_F(UnreplacedCalls, APlaceholderCannotBeOpenedAgainByName) {
  Put("data", "remote bytes");
  const std::string rd = std::to_string(O_RDONLY), wr = std::to_string(O_WRONLY);
  const std::string enxio = "reopen -1 " + std::to_string(ENXIO);
  for (const char* program : {INJECT_PROBE_PATH, INJECT_PROBE64_PATH}) {
    SCOPED_TRACE(program);
    const ProbeResult r = RunBuilt(
        program, INJECT_LIBRARY_PATH,
        {"open64", "/src/data", rd, "0", "open64", "/src/out", std::to_string(O_WRONLY | O_CREAT),
         "0600", "reopen", "$0", "/proc/self/fd/", rd, "reopen", "$0", "/dev/fd/", rd, "reopen",
         "$1", "/proc/self/fd/", wr, "reopen", "$1", "/dev/fd/", wr, "read", "$0", "6"});
    EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "open64 fd 0", enxio, enxio,
                                                 enxio, enxio,
                                                 "read 6 0 " + inject_test::Hex("remote")}))
        << r.err;
  }
  EXPECT_EQ(Local("out"), "");
}

// dash calls open64, so its redirections are redirected; the programs it
// starts open the descriptors they are handed by name.
TEST_F(UnreplacedCalls, ProgramsOpeningARedirectedDescriptorByNameGetItsBytesOrFail) {
  const std::string data = PatternBytes(100000);
  const std::string local = dir_.File("local");
  // Run without the library: what a program's output must then be.
  auto plain = [](const std::string& script) {
    int status = -1;
    std::string out;
    platform::RunArgv({kShell, "-c", script}, &status, &out);
    return out;
  };
  auto local_bytes = [&] {
    std::string content;
    testing_kit::ReadWholeFile(local, &content);
    return content;
  };
  struct Case {
    const char* what;
    std::string script;
    std::function<std::string()> got;  // after a run that exited 0
    std::string want;
  };
  const std::string server_data = dir_.File("dst/data");
  const std::vector<Case> cases = {
      {"cat /dev/stdin", "cat /dev/stdin < /src/data > \"$LOCAL\"", local_bytes, data},
      {"sha1sum /dev/stdin", "sha1sum /dev/stdin < /src/data > \"$LOCAL\"", local_bytes,
       plain("sha1sum /dev/stdin < '" + server_data + "'")},
      {"dd if=/dev/stdin", "dd if=/dev/stdin of=\"$LOCAL\" status=none < /src/data",
       local_bytes, data},
      {"cp /dev/stdin", "cp /dev/stdin \"$LOCAL\" < /src/data", local_bytes, data},
      {"gzip -c /dev/stdin", "gzip -c /dev/stdin < /src/data > \"$LOCAL\"",
       [&] { return plain("gzip -dc '" + local + "'"); }, data},
      {"tee /dev/fd/3", "exec 3>/src/out; echo line | tee /dev/fd/3 > /dev/null",
       [&] { return Local("out"); }, "line\n"},
      {"a write through /dev/fd/4", "exec 4>/src/out; echo data > /dev/fd/4",
       [&] { return Local("out"); }, "data\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_ = std::make_unique<inject_test::FakeIngestServer>(dir_.path());
    Put("data", data);
    ::unlink(dir_.File("dst/out").c_str());
    ::unlink(local.c_str());
    const ProbeResult r = inject_test::RunProgram(
        kShell, INJECT_LIBRARY_PATH, {"-c", c.script},
        Env({"ASAN_OPTIONS=detect_leaks=0", "LOCAL=" + local}));
    // Failing is right; exiting 0 with fewer bytes is not.
    if (r.status == 0) {
      EXPECT_TRUE(c.got() == c.want) << r.err;
    }
    EXPECT_EQ(Local("data"), data);
  }
}

TEST_F(UnreplacedCalls, AReadRacingARedirectedOpenNeverSeesAnEmptyFile) {
  Put("data", "remote bytes");
  // Readers of the number reach the file (one byte) or fail, never 0 bytes.
  const ProbeResult r = Run({"reopen_race", "/src/data", "20000"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"reopen_race 0 1 0"})) << r.err;
}

}  // namespace

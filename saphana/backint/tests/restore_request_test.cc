// The restore request and its file reader against the KV snapshot test
// server over TLS: FIFO and file destinations, the EBID forms, read retries
// and back-off, cleanup of failed files, log restores one at a time, the
// user check, parsing, and the factory's configurations.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "kvsnapshot/client/kv_client.h"
#include "kvsnapshot/client/tests/kvsnapshot_test_server.h"
#include "saphana/backint/backint_io.h"
#include "saphana/backint/delete_request.h"
#include "saphana/backint/inquire_request.h"
#include "saphana/backint/restore_request.h"
#include "saphana/backint/tests/request_test_kit.h"
#include "testing/temp_dir.h"

namespace saphana {
namespace backint {
namespace {

using backint_test::ClusterServer;
using backint_test::FifoReader;
using backint_test::Pattern;
using backint_test::TestFactory;
using kvsnapshot_test::Fault;
using kvsnapshot_test::InMemoryKVSnapshotHandler;
using kvsnapshot_test::TestKVSnapshotServer;
using testing_kit::ReadWholeFile;

// Runs restore requests against an in-memory snapshot server and checks the answer text, the bytes
// at the destination and the calls the server recorded. Put() stores an instance on the server,
// and Run() parses an input, executes it and returns the output, one line per object. Faults added
// to the handler make chosen calls fail. They stay, as do the recorded calls, until cleared, so
// tests with several runs clear them before counting. After failures most checks look at three
// things: the answer line, what is left at the destination, and whether the server still has open
// handles.
constexpr char kDb[] = "DB_HXE";
constexpr int32_t kChunk = 65536;

// The short back-off keeps retries quick. Tests that measure waiting raise it, and the four API
// attempts are what the retry test counts.
RestoreConfig Config(int workers) {
  RestoreConfig c;
  c.sid = "HXE";
  c.db_id = kDb;
  c.sap_system_name = "hxeadm";
  c.max_flow_attempts = 3;
  c.max_api_attempts = 4;
  c.backoff_min_ms = 1;
  c.backoff_max_ms = 2;
  c.restore_chunk_size = kChunk;
  c.max_num_workers = workers;
  c.backup_id_delimiter = ":::";
  return c;
}

std::string Q(const std::string& v) { return QuoteToken(v); }
// Answers name the object, with any embedded EBID taken out, and not the destination it was
// written to.
std::string Restored(const std::string& id, const std::string& path) {
  return "#RESTORED " + Q(id) + " " + Q(path) + "\n";
}
std::string Error(const std::string& path) { return "#ERROR " + Q(path) + "\n"; }
std::string NotFound(const std::string& path) { return "#NOTFOUND " + Q(path) + "\n"; }

// lstat() does not follow links, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The outcome of the read is not checked, so tests that expect an empty file assert Exists()
// first.
std::string Read(const std::string& path) {
  std::string text;
  ReadWholeFile(path, &text);
  return text;
}

class RestoreRequestTest : public ::testing::Test {
 protected:
  RestoreRequestTest() : server_(std::make_shared<InMemoryKVSnapshotHandler>(), ClusterServer()) {}

  // Stores an instance; the object's path lives in the temp directory.
  std::string Put(const std::string& name, const std::string& id, const std::string& data,
                  bool pipe) {
    const std::string path = dir_.File(name);
    kvsnapshot::BackupType::type type = kvsnapshot::BackupType::FULL;
    // The backup type comes from the file name, so the names chosen in the tests decide whether an
    // object is handled as a log or a data backup.
    EXPECT_TRUE(GetBackupTypeFromFile(path, &type).ok());
    // Only the server learns of the instance; nothing is created at the local path.
    handler().PutInstance({kDb, path, id}, data, pipe ? "#PIPE" : "#FILE", type);
    return path;
  }
  std::string Run(const std::string& input, const RestoreConfig& config,
                  const std::string& user = "hxeadm") {
    RestoreRequest request(user, TestFactory({"127.0.0.1"}, server_.port()), config);
    utils::Status s = request.ParseInputFile(input);
    EXPECT_TRUE(s.ok()) << s.ToFullString();
    // Execute() is expected to succeed even when objects fail, since a failed object shows up just
    // as its "#ERROR" or "#NOTFOUND" line.
    EXPECT_TRUE(request.Execute().ok());
    return request.GetExecutionOutput();
  }
  InMemoryKVSnapshotHandler& handler() { return server_.handler(); }

  testing_kit::TempDir dir_;
  TestKVSnapshotServer server_;
};

TEST_F(RestoreRequestTest, FifoAndFileDestinationsGetTheExactBytes) {
  // Sizes on and around the chunk border: empty, one byte, exact multiples, and a short last
  // chunk.
  const std::vector<size_t> sizes = {0, 1, kChunk, 2 * kChunk, 3 * kChunk + 7};
  std::vector<std::unique_ptr<FifoReader>> fifos;
  std::vector<std::string> data, destinations;
  std::string input, expected;
  for (bool pipe : {true, false}) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = std::string(pipe ? "pipe" : "file") + " databackup_0_" + std::to_string(i);
      // The seed is the number of objects so far, 0 to 9, so that data delivered to the wrong
      // destination is noticed.
      data.push_back(Pattern(sizes[i], static_cast<unsigned>(data.size())));
      const std::string path = Put(name, "EB1", data.back(), pipe);
      destinations.push_back(path);
      if (pipe) {
        // The pipe has to exist before the run, because the restore does not create one.
        fifos.push_back(std::make_unique<FifoReader>(path));
      } else {
        // Five chunks are longer than the largest object, so bytes left over from the old file
        // would show.
        ASSERT_TRUE(testing_kit::WriteWholeFile(path, std::string(5 * kChunk, 'x')));  // truncated
      }
      input += "#NULL " + Q(path) + "\n";
      expected += Restored("EB1", path);
    }
  }
  // Four workers may finish in any order, yet the answers have to come in input order.
  EXPECT_EQ(Run(input, Config(4)), expected);
  for (size_t i = 0; i < destinations.size(); ++i) {
    SCOPED_TRACE(destinations[i]);
    // The first five destinations are the pipes, the other five the files.
    const std::string got = i < sizes.size() ? fifos[i]->Join() : Read(destinations[i]);
    EXPECT_TRUE(got == data[i]) << got.size() << " bytes, expected " << data[i].size();
  }
  // size / chunk full reads and one short (or empty) one per object.
  size_t reads = 0;
  // The sizes need 1, 1, 2, 3 and 4 reads, together 11. Each size is restored once to a pipe and
  // once to a file, so 22 are expected.
  for (size_t s : sizes) reads += 2 * (s / kChunk + 1);
  EXPECT_EQ(handler().CallCount("readData"), reads);
  EXPECT_EQ(handler().OpenHandles(), 0u);
  auto prepare = handler().LastRequest<kvsnapshot::PrepareFileRestoreRequest>("prepareFileRestore");
  EXPECT_FALSE(prepare->__isset.primary_tag);
  EXPECT_EQ(prepare->file.backup_type, kvsnapshot::BackupType::FULL);
  EXPECT_EQ(prepare->protocol_version, 0);
  EXPECT_EQ(prepare->request_context.job_context.job_id, "KVSNAPSHOT_FILE_RESTORE_ID");
  auto read = handler().LastRequest<kvsnapshot::ReadDataRequest>("readData");
  EXPECT_EQ(read->size, kChunk);
  EXPECT_EQ(read->request_context.job_context.job_type, "KVSNAPSHOT_FILE_RESTORE");
  auto inquire = handler().LastRequest<kvsnapshot::InquireFilesRequest>("inquireFiles");
  // The input line gave no EBID and the prepare request carried none, so this one must have come
  // from an earlier answer of the service.
  EXPECT_EQ(inquire->file_instance_filter_spec.primary_tag, "EB1");
  EXPECT_EQ(inquire->limit, -1);
}

TEST_F(RestoreRequestTest, EbidFormsPickTheirInstance) {
  const std::string path = Put("databackup_0_1", "EB1", "older", false);
  Put("databackup_0_1", "EB2", "newer", false);
  const std::string embedded = dir_.File("EB1:::databackup_0_1");
  const std::string other = dir_.File("elsewhere");
  // Both lines mean the same object path. The first takes its EBID from the path and the second
  // from its own token, so mixing up the instances would swap the two contents.
  EXPECT_EQ(Run("#NULL " + Q(embedded) + "\n#EBID \"EB2\" " + Q(path) + " " + Q(other) + "\n",
                Config(1)),
            Restored("EB1", path) + Restored("EB2", path));
  EXPECT_EQ(Read(embedded), "older");  // written into the path as given
  EXPECT_EQ(Read(other), "newer");
  // Without an EBID the service picks the latest and the answer names it.
  EXPECT_EQ(Run("#NULL " + Q(path) + "\n", Config(1)), Restored("EB2", path));
  EXPECT_EQ(Read(path), "newer");
  // Unknown EBID: "#NOTFOUND" with the shortened path.
  EXPECT_EQ(Run("#NULL " + Q(dir_.File("EB7:::databackup_0_1")) + "\n", Config(1)), NotFound(path));
  // An object that is not found must not leave an empty file behind.
  EXPECT_FALSE(Exists(dir_.File("EB7:::databackup_0_1")));
}

TEST_F(RestoreRequestTest, SplitEbidFileName) {
  RestoreRequest request("hxeadm", nullptr, Config(1));
  // The EBID is what stands between the last slash and the first delimiter, and the directory is
  // put back in front of the rest. "/a/x:::y:::z" therefore gives "x" and "/a/y:::z", with the
  // second delimiter kept as part of the name.
  const struct {
    std::string path, ebid, name;
  } cases[] = {
      {"/hana/backup/DB_A/4711:::databackup_0_1", "4711", "/hana/backup/DB_A/databackup_0_1"},
      {"4711:::databackup_0_1", "4711", "databackup_0_1"},
      {"/a/b/databackup_0_1", "", "/a/b/databackup_0_1"},
      {"/a/x:::y:::z", "x", "/a/y:::z"},
  };
  for (const auto& c : cases) {
    const auto got = request.SplitEBIDFileName(c.path);
    EXPECT_EQ(got.first, c.ebid) << c.path;
    EXPECT_EQ(got.second, c.name) << c.path;
  }
}

TEST_F(RestoreRequestTest, TryAgainFollowsTheBackoffOtherErrorsAreFinal) {
  // Two chunks and three bytes take three reads when nothing fails.
  const std::string data = Pattern(2 * kChunk + 3, 5);
  const std::string path = Put("databackup_again", "EB1", data, false);
  RestoreConfig config = Config(1);
  config.backoff_min_ms = 200;
  config.backoff_max_ms = 300;
  // Two answers -11 on the second read: waits 200 ms, then 300 ms.
  auto twice = Fault::ErrnoAnswers(2, -11, "try again");
  // Lets one read through, so the fault starts with the second.
  twice.after = 1;
  handler().AddFault("readData", twice);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("#NULL " + Q(path) + "\n", config), Restored("EB1", path));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The two waits add up to 200 + 300 = 500 ms. The upper bound is loose to allow for a slow
  // machine.
  EXPECT_GE(seconds, 0.5);
  EXPECT_LT(seconds, 5.0);
  EXPECT_TRUE(Read(path) == data);
  // Three reads with data and two refused ones.
  EXPECT_EQ(handler().CallCount("readData"), 5u);
  auto reads = handler().CallsOf("readData");
  // Calls 1 and 2 are refused and call 3 succeeds, all at the second chunk's offset. A repeated
  // read must not move the offset, or a chunk would be missing from the file.
  EXPECT_EQ(std::dynamic_pointer_cast<kvsnapshot::ReadDataRequest>(reads[1].request)->offset, kChunk);
  EXPECT_EQ(std::dynamic_pointer_cast<kvsnapshot::ReadDataRequest>(reads[3].request)->offset, kChunk);

  // -11 to every one of max_api_attempts sends: the object fails, the
  // partial file is removed, the restore is still finished.
  handler().ClearFaults();
  // Call counts add up over runs, so the old ones have to go before the next count.
  handler().ClearCalls();
  config.backoff_min_ms = 1;
  config.backoff_max_ms = 2;
  auto again = Fault::ErrnoAnswers(-1, -11, "try again");
  again.after = 1;
  handler().AddFault("readData", again);
  EXPECT_EQ(Run("#NULL " + Q(path) + "\n", config), Error(path));
  // One good read, then the four sends allowed by max_api_attempts.
  EXPECT_EQ(handler().CallCount("readData"), 1u + 4u);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(handler().CallCount("finishFileRestore"), 1u);
  EXPECT_EQ(handler().OpenHandles(), 0u);

  // -5 is not sent again.
  handler().ClearFaults();
  handler().ClearCalls();
  handler().AddFault("readData", Fault::ErrnoAnswers(1, -5));
  EXPECT_EQ(Run("#NULL " + Q(path) + "\n", config), Error(path));
  EXPECT_EQ(handler().CallCount("readData"), 1u);
  EXPECT_FALSE(Exists(path));
}

TEST_F(RestoreRequestTest, FailedFileWriteRemovesTheFileAMissingPipeFails) {
  const std::string data = Pattern(4 * kChunk, 9);
  const std::string path = Put("databackup_big", "EB1", data, false);
  // A file size limit makes the write fail part way (EFBIG).
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. When it is ignored, write() fails with EFBIG and the
  // restore can deal with the error.
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  // Lowers the soft limit alone. The hard limit stays, so the old value can be set again without
  // privileges.
  struct rlimit small = old;
  // Two chunks and 100 bytes: the first two chunks fit and the third does not.
  small.rlim_cur = 2 * kChunk + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit is lifted, since the limit holds for the whole
  // process, including whatever the test itself writes.
  const std::string out = Run("#NULL " + Q(path) + "\n", Config(1));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(out, Error(path));
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(handler().CallCount("finishFileRestore"), 1u);

  // A backup of a pipe restores only into an existing pipe; none is made.
  const std::string pipe = Put("log_backup_0_0_0_0.9", "EB1", "log", true);
  EXPECT_EQ(Run("#NULL " + Q(pipe) + "\n", Config(1)), Error(pipe));
  // Restoring a pipe backup to a missing path must not fall back to a regular file.
  EXPECT_FALSE(Exists(pipe));
  EXPECT_EQ(handler().OpenHandles(), 0u);
}

TEST_F(RestoreRequestTest, AnyFailureAfterTheOpenRemovesTheFileAndFinishesTheHandle) {
  const std::string data = Pattern(4 * kChunk + 5, 3);
  const std::string path = Put("databackup_faults", "EB1", data, false);
  // Takes the fault by value and sets how many calls pass before it starts, so after(f, 1) hits
  // the second call.
  auto after = [](Fault f, int n) {
    f.after = n;
    return f;
  };
  const struct {
    const char* name;
    std::string method;
    Fault fault;
  } cases[] = {
      {"connection dropped on the third read", "readData", Fault::DropOnCall(3)},
      {"connection dropped on the first read", "readData", Fault::DropOnCall(1)},
      {"exception on the second read", "readData", after(Fault::Throw("read broke"), 1)},
      {"exception on the first read", "readData", Fault::Throw("read broke")},
      {"error status on the second read", "readData", after(Fault::ErrnoAnswers(1, -5), 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler().ClearFaults();
    handler().ClearCalls();
    // Written anew for each case, because the case before ended with the file removed.
    ASSERT_TRUE(testing_kit::WriteWholeFile(path, "the old content"));
    handler().AddFault(c.method, c.fault);
    EXPECT_EQ(Run("#NULL " + Q(path) + "\n", Config(1)), Error(path));
    // The old content is lost as well: opening the destination truncates it, so a failure from
    // then on cannot bring it back.
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(handler().OpenHandles(), 0u);
    // At least one, which leaves room for a finish that is sent more than once.
    EXPECT_GE(handler().CallCount("finishFileRestore"), 1u);
  }

  // Failures before the open leave an existing file as it was; a prepared
  // handle is still finished.
  const struct {
    const char* name;
    std::string method;
    Fault fault;
  } early[] = {
      {"prepare answers an error", "prepareFileRestore", Fault::ErrnoAnswers(1, -5)},
      {"prepare's connection drops", "prepareFileRestore", Fault::DropOnCall(1)},
      {"the type inquiry throws", "inquireFiles", Fault::Throw("inquire broke")},
      {"the type inquiry's connection drops", "inquireFiles", Fault::DropOnCall(1)},
  };
  for (const auto& c : early) {
    SCOPED_TRACE(c.name);
    handler().ClearFaults();
    ASSERT_TRUE(testing_kit::WriteWholeFile(path, "the old content"));
    handler().AddFault(c.method, c.fault);
    EXPECT_EQ(Run("#NULL " + Q(path) + "\n", Config(1)), Error(path));
    // The destination may be opened only after both the prepare and the type inquiry have
    // succeeded; opening it earlier would empty this file.
    EXPECT_EQ(Read(path), "the old content");
    EXPECT_EQ(handler().OpenHandles(), 0u);
  }

  // A pipe destination stays, also for a backup taken from a file.
  handler().ClearFaults();
  for (bool pipe_backup : {true, false}) {
    SCOPED_TRACE(pipe_backup ? "pipe backup" : "file backup");
    const std::string name = std::string(pipe_backup ? "p" : "f") + "_databackup_0_1";
    const std::string object = Put(name, "EB1", data, pipe_backup);
    const std::string fifo = dir_.File(name + ".fifo");
    FifoReader reader(fifo);
    // One chunk goes through the pipe before the failure, so the cleanup runs for a destination
    // already in use.
    handler().AddFault("readData", after(Fault::Throw("read broke"), 1));
    EXPECT_EQ(Run("#EBID \"EB1\" " + Q(object) + " " + Q(fifo) + "\n", Config(1)), Error(object));
    // Waits until the reader has seen the end of the pipe and stopped.
    reader.Join();
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    // The pipe belongs to whoever made it, so cleanup must neither remove it nor put a regular
    // file in its place.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(handler().OpenHandles(), 0u);
    handler().ClearFaults();
  }
}

TEST_F(RestoreRequestTest, AFailedRestoreTakesBackOnlyTheFileItOpened) {
  const std::string data = Pattern(4 * kChunk, 5);
  const std::string object = Put("databackup_0_7", "EB1", data, false);
  // The destination is added as the last token in each of the three parts.
  const std::string restore = "#EBID \"EB1\" " + Q(object) + " ";

  // Through a link the target is opened: it is emptied, the link stays.
  const std::string target = dir_.File("target");
  const std::string link = dir_.File("link");
  ASSERT_TRUE(testing_kit::WriteWholeFile(target, "the old target"));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Fault fault = Fault::ErrnoAnswers(1, -5);
  // Two chunks are in the target before the failure, so an empty target afterwards proves that it
  // was truncated.
  fault.after = 2;
  handler().AddFault("readData", fault);
  EXPECT_EQ(Run(restore + Q(link) + "\n", Config(1)), Error(object));
  // readlink() adds no NUL; the zeroed buffer and the size less one leave room for it.
  char pointed[4096] = {};
  ASSERT_GT(::readlink(link.c_str(), pointed, sizeof(pointed) - 1), 0);
  EXPECT_EQ(target, pointed);
  ASSERT_TRUE(Exists(target));
  EXPECT_EQ(Read(target), "");

  // A destination with a second hard link, failing after the first chunk:
  // its name goes, and the other name keeps none of the object's bytes.
  handler().ClearFaults();
  handler().ClearCalls();
  const std::string linked = dir_.File("linked");
  const std::string alias = dir_.File("linked.alias");
  ASSERT_TRUE(testing_kit::WriteWholeFile(linked, "the old content"));
  ASSERT_EQ(::link(linked.c_str(), alias.c_str()), 0);
  Fault second = Fault::ErrnoAnswers(1, -5);
  second.after = 1;
  handler().AddFault("readData", second);
  EXPECT_EQ(Run(restore + Q(linked) + "\n", Config(1)), Error(object));
  EXPECT_EQ(handler().CallCount("readData"), 2u);
  EXPECT_FALSE(Exists(linked));
  ASSERT_TRUE(Exists(alias));
  // Both names share one file. Removing a name alone would leave the first chunk readable under
  // the other, so the content has to go too.
  EXPECT_EQ(Read(alias), "");

  // The destination renamed away and its name given to another file while
  // the restore runs: the other file is untouched, the opened one emptied.
  handler().ClearFaults();
  const std::string destination = dir_.File("destination");
  const std::string moved = dir_.File("destination.moved");
  // The delay opens a window for the swap. It is far below the 60 second receive timeout set in
  // TestFactory(), so the call does not time out.
  Fault slow = Fault::SleepFor(std::chrono::milliseconds(1500));
  slow.after = 2;
  handler().AddFault("readData", slow);
  std::thread swap([&]() {
    // The deadline keeps the thread from waiting forever if the file never grows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st;
    while (std::chrono::steady_clock::now() < deadline &&
           !(::stat(destination.c_str(), &st) == 0 && st.st_size >= 2 * kChunk)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // At this point two chunks are on disk and the third read is being delayed, so the restore
    // still has the file open under its new name.
    EXPECT_EQ(::rename(destination.c_str(), moved.c_str()), 0);
    EXPECT_TRUE(testing_kit::WriteWholeFile(destination, "another file"));
  });
  EXPECT_EQ(Run(restore + Q(destination) + "\n", Config(1)), Error(object));
  // Both files are settled only once the swap thread has ended.
  swap.join();
  // Removing by name alone would delete this file. The cleanup has to tell whether the name still
  // leads to the file it opened.
  EXPECT_EQ(Read(destination), "another file");
  ASSERT_TRUE(Exists(moved));
  EXPECT_EQ(Read(moved), "");
  EXPECT_EQ(handler().OpenHandles(), 0u);
}

TEST_F(RestoreRequestTest, LogRestoresNeverOverlap) {
  std::vector<std::string> paths;
  std::string input, expected;
  std::vector<std::unique_ptr<FifoReader>> fifos;
  for (int i = 0; i < 4; ++i) {
    // Larger first: with parallel workers a later one would finish first.
    const bool log = i != 1;
    const std::string name = log ? "log_backup_0_0_0_0." + std::to_string(i) : "databackup_0_" + std::to_string(i);
    // Sizes fall from four chunks to one, each plus 11 bytes. Object 1 is a data backup, so the
    // input mixes both kinds.
    paths.push_back(Put(name, "EB1", Pattern(static_cast<size_t>(4 - i) * kChunk + 11, i), true));
    fifos.push_back(std::make_unique<FifoReader>(paths.back()));
    input += "#NULL " + Q(paths.back()) + "\n";
    expected += Restored("EB1", paths.back());
  }
  // Eight workers are allowed for four objects, so it is the log backups in the input, not a lack
  // of workers, that keep the restores apart.
  EXPECT_EQ(Run(input, Config(8)), expected);
  for (auto& f : fifos) f->Join();
  // Each object from prepare to finish before the next one's prepare.
  std::vector<std::string> order;
  // Counts restores between prepare and finish; it has to be 0 at each prepare.
  int open = 0;
  for (const auto& c : handler().Calls()) {
    if (c.method == "prepareFileRestore") {
      EXPECT_EQ(open, 0) << "restores overlap";
      ++open;
      order.push_back(std::dynamic_pointer_cast<kvsnapshot::PrepareFileRestoreRequest>(c.request)->file.file_name);
    } else if (c.method == "finishFileRestore") {
      --open;
    }
  }
  // The order is that of the input, and the data backup between the logs waits its turn like the
  // others.
  EXPECT_EQ(order, paths);
}

TEST_F(RestoreRequestTest, UserCheckNotFoundAndEmptyInput) {
  const std::string path = Put("databackup_0_1", "EB1", "data", false);
  // The SID passes; another user gets "#NOTFOUND" and no call.
  EXPECT_EQ(Run("#EBID \"EB1\" " + Q(path) + "\n", Config(2), "HXE"), Restored("EB1", path));
  handler().ClearCalls();
  // A refused user still gets one answer per object, and the embedded EBID is taken out of the
  // path as usual.
  EXPECT_EQ(Run("#EBID \"EB1\" " + Q(path) + "\n#NULL \"/x/EB2:::databackup_0_2\"\n", Config(2), "root"),
            NotFound(path) + NotFound("/x/databackup_0_2"));
  EXPECT_EQ(handler().Calls().size(), 0u);
  // No object lines: no output, no call.
  EXPECT_EQ(Run("#SOFTWAREID \"backint 1.06\" \"x\"\n\n", Config(2)), "");
  EXPECT_EQ(handler().Calls().size(), 0u);
  // A prepare failure other than -2 is "#ERROR".
  handler().AddFault("prepareFileRestore", Fault::ErrnoAnswers(1, -5));
  EXPECT_EQ(Run("#NULL " + Q(path) + "\n", Config(2)), Error(path));
}

TEST_F(RestoreRequestTest, ABackupIdWithALineFeedIsAnErrorAndNothingIsWritten) {
  const std::string path = Put("databackup_0_1", "EB1", "older", false);
  // The id holds a line feed followed by text shaped like a complete answer line. Copied into the
  // output, it would read as the result of another object.
  Put("databackup_0_1", "EB2\n#RESTORED \"F\" \"/forged\"", "newer", false);
  ASSERT_TRUE(testing_kit::WriteWholeFile(path, "kept"));
  const std::string out = Run("#NULL " + Q(path) + "\n#EBID \"EB1\" " + Q(path) + " " +
                                  Q(dir_.File("other")) + "\n",
                              Config(1));
  // The first line names no EBID and gets the latest instance, whose id cannot be written as one
  // line. The second asks for "EB1" and is restored, so the error stays with its own object.
  EXPECT_EQ(out, Error(path) + Restored("EB1", path));
  // The id is refused before the destination is opened, so the existing content stays.
  EXPECT_EQ(Read(path), "kept");
  EXPECT_EQ(Read(dir_.File("other")), "older");
  EXPECT_EQ(handler().OpenHandles(), 0u);
}

TEST_F(RestoreRequestTest, ParseRules) {
  // "#NULL" takes one or two tokens and "#EBID" two or three; the cases sit just outside these
  // ranges. Keywords are case-sensitive, and an unknown one has its own message.
  const struct {
    std::string input, error;
  } cases[] = {
      {"#NULL\n", "Invalid input file."},
      {"#NULL a b c\n", "Invalid input file."},
      {"#EBID a\n", "Invalid input file."},
      {"#EBID a b c d\n", "Invalid input file."},
      {"#Null a\n", "Invalid input line type:#Null"},
  };
  for (const auto& c : cases) {
    RestoreRequest request("hxeadm", nullptr, Config(1));
    utils::Status s = request.ParseInputFile("#NULL /ok\n" + c.input);
    EXPECT_EQ(s.Message(), c.error) << c.input;
    // The valid line before the bad one stays in the list, and the bad line adds nothing.
    EXPECT_EQ(request.GetRestoreQueries().size(), 1u);
  }
  RestoreRequest request("hxeadm", nullptr, Config(1));
  ASSERT_TRUE(request.ParseInputFile("#NULL \"/a/E 1:::databackup\" \"/dest 1\"\n"
                                     "#EBID \"E2\" \"/b/x:::y\"\n#EBID E3 /c /d\n")
                  .ok());
  const auto& q = request.GetRestoreQueries();
  ASSERT_EQ(q.size(), 3u);
  // Quotes keep the blank inside the token, so the EBID taken from the path may contain one.
  EXPECT_EQ(q[0].backup_id, "E 1");
  EXPECT_EQ(q[0].file_name, "/a/databackup");
  EXPECT_EQ(q[0].destination, "/dest 1");
  EXPECT_EQ(q[1].backup_id, "E2");
  EXPECT_EQ(q[1].file_name, "/b/x:::y");  // no EBID is looked for in "#EBID" paths
  // Without a destination token the path itself is used.
  EXPECT_EQ(q[1].destination, "/b/x:::y");
  EXPECT_EQ(q[2].destination, "/d");
}

TEST(RequestFactoryConfigs, RetrySettingsAndSystemCopyIds) {
  BackintParams params;
  params.db_id = "DB1";
  params.sid = "HXE";
  params.src_db_id = "SRCDB";
  params.src_instance_name = "SRC";
  params.node_ips = {"127.0.0.1"};
  params.max_workers = 7;
  params.restore_chunk_size = 4096;
  params.max_flow_attempts = 2;
  params.max_api_attempts = 9;
  params.backoff_min_ms = 9;
  params.backoff_max_ms = 99;
  params.max_client_creation_attempts = 3;
  params.kv_snapshot_port = 9639;
  // Differs from the ":::" used by the other tests, so the value has to come from the parameters.
  params.backup_id_delimiter = "##";
  std::shared_ptr<BaseRequest> request;
  // The second user equals src_instance_name. That makes the request a system copy, which reads
  // with the source system's ids.
  for (const std::string user : {"hxeadm", "SRC"}) {
    SCOPED_TRACE(user);
    const bool copy = user == "SRC";
    ASSERT_TRUE(RequestFactory("restore", user, "EB", "HXE", 4, "full", params, &request).ok());
    // The cast checks which class the factory chose. It also shares ownership, so the config
    // reference below stays valid when request is assigned again.
    auto restore = std::dynamic_pointer_cast<RestoreRequest>(request);
    ASSERT_TRUE(restore);
    const RestoreConfig& r = restore->GetRestoreConfig();
    EXPECT_EQ(r.db_id, copy ? "SRCDB" : "DB1");
    EXPECT_EQ(r.sid, copy ? "SRC" : "HXE");
    EXPECT_EQ(r.max_api_attempts, 9);
    EXPECT_EQ(r.backoff_min_ms, 9);
    EXPECT_EQ(r.backoff_max_ms, 99);
    EXPECT_EQ(r.restore_chunk_size, 4096);
    EXPECT_EQ(r.max_num_workers, 7);
    EXPECT_EQ(r.backup_id_delimiter, "##");
    ASSERT_TRUE(RequestFactory("inquire", user, "EB", "HXE", 4, "", params, &request).ok());
    auto inquire = std::dynamic_pointer_cast<InquireRequest>(request);
    ASSERT_TRUE(inquire);
    // Inquire switches to the source system in the same way as restore.
    EXPECT_EQ(inquire->GetInquireConfig().db_id, copy ? "SRCDB" : "DB1");
    EXPECT_EQ(inquire->GetInquireConfig().max_api_attempts, 9);
    EXPECT_EQ(inquire->GetInquireConfig().max_flow_attempts, 2);
    ASSERT_TRUE(RequestFactory("delete", user, "EB", "HXE", 4, "", params, &request).ok());
    auto del = std::dynamic_pointer_cast<DeleteRequest>(request);
    ASSERT_TRUE(del);
    // Delete stays with the system's own db_id even for the source user, so a copy does not reach
    // the source's backups.
    EXPECT_EQ(del->config().db_id, "DB1");
    // The parameters say 9 attempts and a 9 ms back-off, but delete keeps its own 5 and 1000.
    EXPECT_EQ(del->config().max_api_attempts, 5);
    EXPECT_EQ(del->config().backoff_min_ms, 1000);
  }
  // Function names are case-sensitive, so "Inquire" is unknown and gives -22.
  EXPECT_EQ(RequestFactory("Inquire", "hxeadm", "", "HXE", 0, "", params, &request).GetErrnoCode(),
            -22);
}

}  // namespace
}  // namespace backint
}  // namespace saphana

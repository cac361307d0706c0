// The backup request against the KV snapshot test server over TLS with the
// cluster certificate: offsets and sizes of the extents through pipes and
// files, the records' fields, answer order, retries and refused calls.
#include <gtest/gtest.h>

#include "saphana/backint/tests/request_test_kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvsnapshot/client/kv_client.h"
#include "kvsnapshot/client/tests/kvsnapshot_test_server.h"
#include "saphana/backint/backint_io.h"
#include "saphana/backint/backup_request.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"

namespace saphana {
namespace backint {
namespace {

using kvsnapshot_test::Fault;
using kvsnapshot_test::InMemoryKVSnapshotHandler;
using kvsnapshot_test::InstanceKey;
using kvsnapshot_test::StoredInstance;
using kvsnapshot_test::TestKVSnapshotServer;

// 2 MiB. The extent sizes and offsets expected below are worked out from this value, which Config
// also hands to the request.
constexpr int32_t kChunk = 2097152;
// The blank and the quotes inside make every answer line depend on proper quoting of the backup
// id.
constexpr char kEbid[] = "EBID \"one\"";
constexpr char kDb[] = "DB_HXE";

// The i * 131 term alone repeats every 256 bytes; i >> 9 adds one more for each 512 bytes, so the
// text repeats only after 512 * 256 = 131072. With seed 0, byte 0 is 0 and byte 512 is 1. The seed
// shifts all values, which tells objects apart.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// Clients made by TestFactory accept this certificate; a server with default options is refused,
// as the last test shows.
TestKVSnapshotServer::Options ClusterServer() {
  TestKVSnapshotServer::Options o;
  o.cluster_certificate = true;
  return o;
}

// Several tests count on these numbers: 3 flow attempts bound the prepares, 5 API attempts bound
// the sends of one write, and the first backoff is a full second. The sap_system_name must equal
// the user given to the request, or no object is sent.
BackupConfig Config(int workers) {
  BackupConfig c;
  c.backup_id = kEbid;
  c.sid = "HXE";
  c.db_id = kDb;
  c.sap_system_name = "hxeadm";
  c.max_flow_attempts = 3;
  c.max_api_attempts = 5;
  c.backoff_min_ms = 1000;
  c.backoff_max_ms = 10000;
  c.backup_chunk_size = kChunk;
  c.max_num_workers = workers;
  return c;
}

// Objects of a test: regular files written at once, pipes fed by a thread
// each once a reader opens them (a pipe nobody opens is given up at the end).
class Objects {
 public:
  // The directory is kept by reference and must outlive this object, whose threads still use paths
  // in it.
  explicit Objects(const testing_kit::TempDir& dir) : dir_(dir) {}
  // The flag must be set before the joins: a writer whose pipe was never opened polls until it
  // sees the flag, and the join would wait for it forever.
  ~Objects() {
    *stop_ = true;
    for (auto& t : writers_) t.join();
  }
  // Returns the full path and adds the object's line to input(), so the order of the calls is the
  // order of the input lines and of the expected answers.
  std::string Add(const std::string& name, const std::string& data, bool pipe) {
    const std::string path = dir_.File(name);
    if (pipe) {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
      // The thread gets its own share of the flag and copies of path and data, so it needs nothing
      // from this object while it runs.
      auto stop = stop_;
      writers_.emplace_back([path, data, stop]() {
        int fd = -1;
        while (fd < 0 && !*stop) {
          // Without a reader, a non-blocking open for writing fails at once, which lets the loop
          // look at the flag between tries. A blocking open could not be called off. Once open,
          // the pipe is set back to blocking, so that data larger than its buffer waits for the
          // reader.
          fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        size_t done = 0;
        while (done < data.size()) {
          // A write may take only part of the data, hence the loop; closing the pipe afterwards is
          // what tells the reader that the object is complete.
          ssize_t w = ::write(fd, data.data() + done, data.size() - done);
          if (w <= 0) break;
          done += static_cast<size_t>(w);
        }
        ::close(fd);
      });
    } else {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The file is complete before Add returns, so regular files need no thread.
      EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ::close(fd);
    }
    // Quoted because some tests use names with blanks.
    input_ += std::string(pipe ? "#PIPE" : "#FILE") + " " + QuoteToken(path) + "\n";
    return path;
  }
  const std::string& input() const { return input_; }

 private:
  const testing_kit::TempDir& dir_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> writers_;
  std::string input_;
};

// The size is the number of bytes backed up, written in decimal without quotes.
std::string Saved(const std::string& path, size_t size) {
  return "#SAVED " + QuoteToken(kEbid) + " " + QuoteToken(path) + " " + std::to_string(size) + "\n";
}
std::string Error(const std::string& path) { return "#ERROR " + QuoteToken(path) + "\n"; }

class BackupRequestTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture and so its own server, with no calls, faults or instances left
  // from another test.
  BackupRequestTest() : server_(std::make_shared<InMemoryKVSnapshotHandler>(), ClusterServer()) {}

  // Parses and executes; both must succeed. Returns the output.
  std::string Run(const std::string& input, const BackupConfig& config,
                  std::vector<std::string> nodes = {"127.0.0.1"},
                  const std::string& user = "hxeadm") {
    // Request and client factory are new for each run; a test that runs twice shares only the
    // server's state, which it clears itself where it counts calls.
    BackupRequest request(user, backint_test::TestFactory(std::move(nodes), server_.port()), config);
    utils::Status s = request.ParseInputFile(input);
    EXPECT_TRUE(s.ok()) << s.ToFullString();
    s = request.Execute();
    // Execute succeeds even when objects fail; those show up as #ERROR lines in the returned text.
    EXPECT_TRUE(s.ok()) << s.ToFullString();
    return request.GetExecutionOutput();
  }
  InMemoryKVSnapshotHandler& handler() { return server_.handler(); }

  testing_kit::TempDir dir_;
  TestKVSnapshotServer server_;
};

TEST_F(BackupRequestTest, SizesThroughPipesAndFilesGiveTheRightExtents) {
  // Empty, one byte, one byte either side of a full chunk, exactly a chunk, and 5 MiB, which is
  // two and a half chunks.
  const std::vector<size_t> sizes = {0, 1, kChunk - 1, kChunk, kChunk + 1, 5 * 1024 * 1024};
  Objects objects(dir_);
  std::vector<std::string> paths, data;
  std::string expected;
  // Pipes come first, so an index below sizes.size() means a pipe in the checks further down.
  for (bool pipe : {true, false}) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The number of paths so far, 0 to 11, is the seed, so data sent under the wrong object
      // would not match.
      data.push_back(Pattern(sizes[i], static_cast<unsigned>(paths.size())));
      paths.push_back(objects.Add(std::string(pipe ? "pipe" : "file") + " databackup_0_" +
                                      std::to_string(i),
                                  data.back(), pipe));
      expected += Saved(paths.back(), sizes[i]);
    }
  }
  // One worker: the calls of each object come one after another.
  EXPECT_EQ(Run(objects.input(), Config(1)), expected);

  const auto calls = handler().Calls();
  // Walks through the recorded calls just once. Each object must take up its prepare, its writes
  // and its finish without a gap, which holds only because a single worker runs.
  size_t at = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const size_t size = data[i].size();
    ASSERT_LT(at, calls.size());
    ASSERT_EQ(calls[at].method, "prepareFileBackup");
    auto prepare = std::dynamic_pointer_cast<kvsnapshot::PrepareFileBackupRequest>(calls[at].request);
    ASSERT_TRUE(prepare);
    EXPECT_EQ(prepare->primary_tag, kEbid);
    EXPECT_EQ(prepare->file_instance_tags, i < sizes.size() ? "#PIPE" : "#FILE");
    EXPECT_EQ(prepare->file.super_group_id, kDb);
    EXPECT_EQ(prepare->file.file_name, paths[i]);
    // The type follows from "databackup" in the file name; nothing in the input line states it.
    EXPECT_EQ(prepare->file.backup_type, kvsnapshot::BackupType::FULL);
    // The hint is sent explicitly as 0, for regular files too, although their size could be known.
    EXPECT_TRUE(prepare->__isset.logical_size_hint);
    EXPECT_EQ(prepare->logical_size_hint, 0);
    EXPECT_FALSE(prepare->__isset.protected_object_type);
    EXPECT_FALSE(prepare->__isset.app_metadata);
    EXPECT_FALSE(prepare->__isset.disable_dedupe);
    EXPECT_TRUE(prepare->__isset.protocol_version);
    EXPECT_EQ(prepare->protocol_version, 0);
    EXPECT_EQ(prepare->request_context.job_context.job_type, "KVSNAPSHOT_FILE_BACKUP");
    EXPECT_EQ(prepare->request_context.job_context.job_id, "KVSNAPSHOT_FILE_BACKUP_ID");
    EXPECT_EQ(prepare->request_context.ndc_tag, "");
    ++at;
    // size / chunk full extents, then one with the rest (empty for exact
    // multiples, an empty object included).
    const size_t writes = size / kChunk + 1;
    std::string received;
    for (size_t w = 0; w < writes; ++w, ++at) {
      ASSERT_LT(at, calls.size());
      ASSERT_EQ(calls[at].method, "writeData");
      auto write = std::dynamic_pointer_cast<kvsnapshot::WriteDataRequest>(calls[at].request);
      ASSERT_EQ(write->data_extents.size(), 1u);
      EXPECT_EQ(write->data_extents[0].offset, static_cast<int64_t>(w * kChunk));
      const size_t want = w + 1 < writes ? kChunk : size % kChunk;
      EXPECT_EQ(write->data_extents[0].data.size(), want);
      EXPECT_EQ(write->protocol_version, 0);
      EXPECT_EQ(write->request_context.job_context.job_type, "KVSNAPSHOT_FILE_BACKUP");
      received += write->data_extents[0].data;
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(received == data[i]);
    ASSERT_LT(at, calls.size());
    ASSERT_EQ(calls[at].method, "finishFileBackup");
    auto finish = std::dynamic_pointer_cast<kvsnapshot::FinishFileBackupRequest>(calls[at].request);
    EXPECT_EQ(finish->protocol_version, 0);
    EXPECT_FALSE(finish->__isset.file_instance_tags);
    EXPECT_EQ(finish->request_context.job_context.job_id, "KVSNAPSHOT_FILE_BACKUP_ID");
    ++at;
    StoredInstance stored;
    ASSERT_TRUE(handler().Find(InstanceKey{kDb, paths[i], kEbid}, &stored));
    EXPECT_TRUE(stored.complete);
    EXPECT_EQ(stored.length, static_cast<int64_t>(size));
  }
  // Nothing may follow the last finish, such as a repeated or stray call.
  EXPECT_EQ(at, calls.size());
}

TEST_F(BackupRequestTest, ManyWorkersAnswerInInputOrderWithTheirTypes) {
  Objects objects(dir_);
  std::string expected;
  // Two of these names contain "databackup" and yet are not full backups, so the longer words have
  // to win over the shorter one.
  const std::vector<std::pair<std::string, kvsnapshot::BackupType::type>> names = {
      {"log_backup_0_0.1", kvsnapshot::BackupType::LOG},
      {"databackup_incremental_0_1", kvsnapshot::BackupType::INCREMENTAL},
      {"databackup_differential_0_1", kvsnapshot::BackupType::DIFFERENTIAL},
      {"databackup_0_1", kvsnapshot::BackupType::FULL},
  };
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    // Larger objects first, so later ones finish first.
    const size_t size = static_cast<size_t>(8 - i) * 300000;
    // Even numbers are pipes. Since the names repeat every four, LOG and DIFFERENTIAL go through
    // pipes, INCREMENTAL and FULL through files.
    paths.push_back(objects.Add(names[i % 4].first + "_" + std::to_string(i), Pattern(size, i),
                                i % 2 == 0));
    expected += Saved(paths.back(), size);
  }
  // The whole text is compared, so an answer written in order of completion would fail here.
  EXPECT_EQ(Run(objects.input(), Config(8)), expected);
  for (int i = 0; i < 8; ++i) {
    StoredInstance stored;
    ASSERT_TRUE(handler().Find(InstanceKey{kDb, paths[i], kEbid}, &stored));
    EXPECT_EQ(stored.backup_type, names[i % 4].second);
    EXPECT_EQ(stored.tags, i % 2 == 0 ? "#PIPE" : "#FILE");
  }
}

TEST_F(BackupRequestTest, APathNamedTwiceIsReadOnceAndAnswersBothLines) {
  Objects objects(dir_);
  // 3 * 2097152 + 17 = 6291473 bytes, so the pipe is read in several chunks while other workers
  // are free to pick up its second line.
  const size_t size = 3 * static_cast<size_t>(kChunk) + 17;
  const std::string data = Pattern(size, 4);
  const std::string pipe = objects.Add("databackup_0_1", data, true);
  const std::string file = objects.Add("databackup_0_2", "file", false);
  // The repeated line is added by hand: another Add would make the pipe a second time and start a
  // second writer.
  const std::string input = objects.input() + "#PIPE " + QuoteToken(pipe) + "\n";
  // Three answers but two prepares: the second line of the pipe repeats the result of the first.
  EXPECT_EQ(Run(input, Config(4)), Saved(pipe, size) + Saved(file, 4) + Saved(pipe, size));
  EXPECT_EQ(handler().CallCount("prepareFileBackup"), 2u);
  StoredInstance stored;
  ASSERT_TRUE(handler().Find(InstanceKey{kDb, pipe, kEbid}, &stored));
  EXPECT_EQ(stored.length, static_cast<int64_t>(size));
  EXPECT_TRUE(stored.data == data);
  EXPECT_EQ(handler().Instances().size(), 2u);
}

TEST_F(BackupRequestTest, APipeUnderAnotherSpellingIsNotReadAgain) {
  Objects objects(dir_);
  const size_t size = 2 * static_cast<size_t>(kChunk) + 5;
  const std::string data = Pattern(size, 6);
  const std::string pipe = objects.Add("databackup_0_1", data, true);
  const std::string file = objects.Add("databackup_0_2", "file", false);
  // Both spellings lead to the same files but differ as text, so finding the repeated pipe takes
  // more than comparing paths.
  const std::string other_pipe = dir_.path() + "//databackup_0_1";
  const std::string other_file = dir_.path() + "/./databackup_0_2";
  const std::string input = objects.input() + "#PIPE " + QuoteToken(other_pipe) + "\n#FILE " +
                            QuoteToken(other_file) + "\n";
  // The pipe's data goes whole to its first spelling; regular files are read
  // per spelling.
  EXPECT_EQ(Run(input, Config(4)),
            Saved(pipe, size) + Saved(file, 4) + Error(other_pipe) + Saved(other_file, 4));
  // The pipe, the file and the file's second spelling are prepared; the pipe's second spelling
  // fails before any call is made for it.
  EXPECT_EQ(handler().CallCount("prepareFileBackup"), 3u);
  StoredInstance stored;
  ASSERT_TRUE(handler().Find(InstanceKey{kDb, pipe, kEbid}, &stored));
  EXPECT_TRUE(stored.data == data);
  EXPECT_FALSE(handler().Find(InstanceKey{kDb, other_pipe, kEbid}, &stored));
  ASSERT_TRUE(handler().Find(InstanceKey{kDb, other_file, kEbid}, &stored));
  EXPECT_EQ("file", stored.data);
}

TEST_F(BackupRequestTest, AnInputWithoutObjectsAnswersNothing) {
  // The header line and the blank line are accepted and give no answer of their own.
  EXPECT_EQ(Run("#SOFTWAREID \"backint 1.06\" \"HANA\"\n\n", Config(4)), "");
  EXPECT_EQ(handler().Calls().size(), 0u);
}

TEST_F(BackupRequestTest, BadInputLinesFailTheParse) {
  for (const std::string input :
       {"#pipe /tmp/x\n", "#PIPE /tmp/x extra\n", "#FILE\n", "#EBID \"a\" \"/tmp/x\"\n"}) {
    BackupRequest request("hxeadm", backint_test::TestFactory({"127.0.0.1"}, server_.port()), Config(1));
    // A good line comes first, to show that one bad line refuses the whole input.
    utils::Status s = request.ParseInputFile("#FILE /tmp/ok\n" + input);
    EXPECT_EQ(s.Message(), "Invalid input file.") << input;
    EXPECT_EQ(s.GetErrnoCode(), -1);
  }
}

TEST_F(BackupRequestTest, WrongUserOrMissingPathFailsEveryObjectWithoutSending) {
  Objects objects(dir_);
  const std::string a = objects.Add("databackup_a", "aaaa", false);
  const std::string b = objects.Add("databackup_b", "bb", true);
  // A user that equals the SID is still the wrong user.
  EXPECT_EQ(Run(objects.input(), Config(2), {"127.0.0.1"}, "HXE"), Error(a) + Error(b));
  const std::string missing = dir_.File("databackup_missing");
  // The user is right this time, yet one missing path fails the two existing objects as well: the
  // paths are checked before anything is sent. The pipe is opened in neither run, so its writer
  // ends only through the flag in the destructor.
  EXPECT_EQ(Run(objects.input() + "#FILE " + QuoteToken(missing) + "\n", Config(2)),
            Error(a) + Error(b) + Error(missing));
  EXPECT_EQ(handler().Calls().size(), 0u);
}

TEST_F(BackupRequestTest, UnknownTypeFailsThatObjectOnly) {
  Objects objects(dir_);
  // The name holds none of the words that give a backup type. Unlike a missing path, this leaves
  // the other object alone.
  const std::string a = objects.Add("no_type_here", "aaaa", false);
  const std::string b = objects.Add("databackup_b", "bb", false);
  EXPECT_EQ(Run(objects.input(), Config(2)), Error(a) + Saved(b, 2));
  EXPECT_EQ(handler().CallCount("prepareFileBackup"), 1u);
}

TEST_F(BackupRequestTest, BusyPrepareIsTriedAgainOnANewClient) {
  {
    Objects objects(dir_);
    const std::string a = objects.Add("databackup_busy2", "data", true);
    // -16 is EBUSY. Two busy answers leave the last of the 3 flow attempts to succeed. The object
    // is a pipe, whose data cannot be read twice, so all 4 bytes saved means that the failed
    // attempts used up none of them.
    handler().AddFault("prepareFileBackup", Fault::ErrnoAnswers(2, -16, "busy"));
    EXPECT_EQ(Run(objects.input(), Config(1)), Saved(a, 4));
    EXPECT_EQ(handler().CallCount("prepareFileBackup"), 3u);
  }
  // Faults and calls are cleared between the cases, or the counts below would include the earlier
  // ones.
  handler().ClearFaults();
  handler().ClearCalls();
  {
    Objects objects(dir_);
    const std::string a = objects.Add("databackup_busy3", "data", false);
    // Three busy answers use up all the flow attempts, so the object fails without a single write.
    handler().AddFault("prepareFileBackup", Fault::ErrnoAnswers(3, -16, "busy"));
    EXPECT_EQ(Run(objects.input(), Config(1)), Error(a));
    EXPECT_EQ(handler().CallCount("prepareFileBackup"), 3u);
    EXPECT_EQ(handler().CallCount("writeData"), 0u);
  }
  handler().ClearFaults();
  handler().ClearCalls();
  {
    // Another prepare failure is not retried.
    Objects objects(dir_);
    const std::string a = objects.Add("databackup_eio", "data", false);
    // -5 is EIO. Only one fault is set, so a second attempt would succeed and turn the expected
    // error into a saved line.
    handler().AddFault("prepareFileBackup", Fault::ErrnoAnswers(1, -5));
    EXPECT_EQ(Run(objects.input(), Config(1)), Error(a));
    EXPECT_EQ(handler().CallCount("prepareFileBackup"), 1u);
  }
}

TEST_F(BackupRequestTest, WriteTryAgainIsSentAgainAfterTheBackoff) {
  Objects objects(dir_);
  const std::string a = objects.Add("databackup_again", Pattern(3000, 1), true);
  // -11 is EAGAIN, which repeats the single write and not the whole object.
  handler().AddFault("writeData", Fault::ErrnoAnswers(1, -11, "try again"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(objects.input(), Config(1)), Saved(a, 3000));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The first backoff is 1000 ms. The lower limit leaves a little room for timing, the upper one
  // rules out a much longer wait.
  EXPECT_GE(seconds, 0.95);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(handler().CallCount("writeData"), 2u);
  EXPECT_EQ(handler().CallCount("prepareFileBackup"), 1u);  // the same handle
}

TEST_F(BackupRequestTest, WriteTryAgainStopsAfterMaxApiAttempts) {
  Objects objects(dir_);
  const std::string a = objects.Add("databackup_again5", "data", false);
  handler().AddFault("writeData", Fault::ErrnoAnswers(5, -11, "try again"));
  BackupConfig config = Config(1);
  // Tiny waits keep the repeated sends from slowing the test; the number of attempts stays at 5.
  config.backoff_min_ms = 1;
  config.backoff_max_ms = 4;
  EXPECT_EQ(Run(objects.input(), config), Error(a));
  // The fault covers exactly the 5 permitted sends; a sixth would succeed and save the object.
  // Running out of them starts no new flow attempt either, as the single prepare shows.
  EXPECT_EQ(handler().CallCount("writeData"), 5u);
  EXPECT_EQ(handler().CallCount("prepareFileBackup"), 1u);
  EXPECT_EQ(handler().CallCount("finishFileBackup"), 0u);
}

TEST_F(BackupRequestTest, OtherWriteOrFinishFailuresEndTheObject) {
  {
    Objects objects(dir_);
    const std::string a = objects.Add("databackup_w", "data", false);
    handler().AddFault("writeData", Fault::ErrnoAnswers(1, -5));
    EXPECT_EQ(Run(objects.input(), Config(1)), Error(a));
    EXPECT_EQ(handler().CallCount("writeData"), 1u);
    EXPECT_EQ(handler().CallCount("finishFileBackup"), 0u);
  }
  handler().ClearFaults();
  handler().ClearCalls();
  {
    Objects objects(dir_);
    const std::string a = objects.Add("databackup_f", "data", false);
    const std::string b = objects.Add("databackup_g", "more", false);
    // The one fault hits the first object, as the only worker takes them in input order. The
    // second is saved, so a failed finish does not stop the worker.
    handler().AddFault("finishFileBackup", Fault::ErrnoAnswers(1, -5));
    EXPECT_EQ(Run(objects.input(), Config(1)), Error(a) + Saved(b, 4));
  }
  handler().ClearFaults();
  handler().ClearCalls();
  {
    // A dropped connection is an exception: no new attempt.
    Objects objects(dir_);
    const std::string a = objects.Add("databackup_d", "data", false);
    // The drop replaces the reply with a transport error. The single prepare shows that the flow
    // attempts left over are not used for it.
    handler().AddFault("writeData", Fault::DropOnCall(1));
    EXPECT_EQ(Run(objects.input(), Config(1)), Error(a));
    EXPECT_EQ(handler().CallCount("prepareFileBackup"), 1u);
  }
}

TEST_F(BackupRequestTest, ReadErrorIsNotTakenForTheEndOfTheData) {
  // Reading a directory fails (EISDIR): the object must not be saved empty.
  const std::string dir = dir_.File("databackup_dir");
  // The directory exists and its name gives a valid type, so the object gets past the earlier
  // checks and fails at the read itself.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(Run("#FILE " + QuoteToken(dir) + "\n", Config(1)), Error(dir));
  EXPECT_EQ(handler().CallCount("writeData"), 0u);
  EXPECT_EQ(handler().CallCount("finishFileBackup"), 0u);
}

TEST_F(BackupRequestTest, RefusingNodeIsSkippedLoneRefusingNodeFails) {
  Objects objects(dir_);
  const std::string a = objects.Add("databackup_n1", "one", false);
  const std::string b = objects.Add("databackup_n2", "two!", true);
  // 127.0.0.2 is loopback, but the server listens on 127.0.0.1 only.
  EXPECT_EQ(Run(objects.input(), Config(2), {"127.0.0.2", "127.0.0.1"}), Saved(a, 3) + Saved(b, 4));
  // One finish for each object: the refused connections cost no object and caused no second
  // backup.
  EXPECT_EQ(handler().CallCount("finishFileBackup"), 2u);

  // Asked directly, because the answer lines say only that an object failed and not why; the
  // message shows that the lone node was tried 3 times.
  auto factory = backint_test::TestFactory({"127.0.0.2"}, server_.port());
  std::unique_ptr<kvsnapshot::client::KVSnapshotClientInterface> client;
  EXPECT_EQ(factory->GetClient(&client).Message(), "Max re-tries exceeded. Max attempts: 3");
  handler().ClearCalls();
  Objects more(dir_);
  const std::string c = more.Add("databackup_n3", "three", false);
  EXPECT_EQ(Run(more.input(), Config(1), {"127.0.0.2"}), Error(c));
  // The server is running, but no client was ever connected to it, so not even a prepare was
  // recorded.
  EXPECT_EQ(handler().Calls().size(), 0u);
}

TEST(BackupRequestFactory, BackupTakesTheCompiledCallRetrySettings) {
  BackintParams params;
  params.db_id = "DB1";
  params.sid = "HXE";
  params.node_ips = {"127.0.0.1"};
  params.max_workers = 7;
  params.backup_chunk_size = 4096;
  params.max_flow_attempts = 2;
  // The API attempts and both backoff limits are set to values unlike the expected ones, 9 against
  // 5, 9 against 1000 and 99 against 10000. A request that took them from the parameters would
  // fail the checks below.
  params.max_api_attempts = 9;
  params.backoff_min_ms = 9;
  params.backoff_max_ms = 99;
  params.max_client_creation_attempts = 3;
  params.kv_snapshot_port = 9639;
  std::shared_ptr<BaseRequest> request;
  ASSERT_TRUE(RequestFactory("backup", "hxeadm", "EB", "HXE", 4, "full", params, &request).ok());
  auto backup = std::dynamic_pointer_cast<BackupRequest>(request);
  ASSERT_TRUE(backup);
  const BackupConfig& c = backup->config();
  EXPECT_EQ(c.backup_id, "EB");
  EXPECT_EQ(c.db_id, "DB1");
  EXPECT_EQ(c.sid, "HXE");
  EXPECT_EQ(c.sap_system_name, "HXE");
  // The flow attempts, by contrast, do come from the parameters, as do the chunk size and the
  // number of workers.
  EXPECT_EQ(c.max_flow_attempts, 2);
  EXPECT_EQ(c.max_api_attempts, 5);
  EXPECT_EQ(c.backoff_min_ms, 1000);
  EXPECT_EQ(c.backoff_max_ms, 10000);
  EXPECT_EQ(c.backup_chunk_size, 4096);
  EXPECT_EQ(c.max_num_workers, 7);
  EXPECT_EQ(c.num_objects, 4);
  EXPECT_EQ(c.backup_level, "full");
  // The function name is matched with its case: "Backup" is refused with -22, which is EINVAL.
  EXPECT_EQ(RequestFactory("Backup", "hxeadm", "EB", "HXE", 4, "", params, &request).GetErrnoCode(),
            -22);
}

TEST(BackupRequestTls, UntrustedServerCertificateFailsEveryObject) {
  // The server presents the test authority's certificate; the client trusts
  // only the cluster certificate.
  TestKVSnapshotServer server;
  testing_kit::TempDir dir;
  // Declared after the directory and so destroyed before it, which ends the pipe's writer while
  // its path still exists.
  Objects objects(dir);
  const std::string a = objects.Add("databackup_t1", "one", false);
  const std::string b = objects.Add("databackup_t2", "two", true);
  BackupRequest request("hxeadm", backint_test::TestFactory({"127.0.0.1"}, server.port()), Config(2));
  ASSERT_TRUE(request.ParseInputFile(objects.input()).ok());
  // Even with no usable connection, Execute reports success and leaves the failure to the answer
  // lines.
  ASSERT_TRUE(request.Execute().ok());
  EXPECT_EQ(request.GetExecutionOutput(), Error(a) + Error(b));
  // The client breaks off during the handshake, so the handler never sees a call.
  EXPECT_EQ(server.handler().Calls().size(), 0u);
}

}  // namespace
}  // namespace backint
}  // namespace saphana

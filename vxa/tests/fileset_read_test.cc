// The fileset handler's reads and small calls, served as "BackupAgentFileset"
// over mutual TLS on 127.0.0.1 and called through the generated client.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "BackupAgentFileset.h"
#include "idl/tests/backup_agent_test_server.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/compression.h"
#include "utils/status.h"
#include "utils/tests/log_capture.h"
#include "utils/tests/special_files.h"
#include "vxa/backup_agent_debug.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/cpu_limiter.h"

namespace {

// The tests count on this being the size of one fingerprinted block: an extent of 4 * kBlock is
// expected to come back with exactly four fingerprints.
constexpr int64_t kBlock = 65536;

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Each pair is {offset, length} and goes into the request unchecked, which lets a test send
// negative or overflowing lengths. The request's context is left unset; a test that needs a job
// sets it on the result.
vxa::ReadRequest ReadOf(const std::string& path,
                        const std::vector<std::pair<int64_t, int64_t>>& extents) {
  vxa::ReadRequest r;
  r.file_path = path;
  for (const auto& e : extents) {
    utils::FileExtentMetadata m;
    m.offset = e.first;
    m.length = e.second;
    r.extents_metadata.push_back(m);
  }
  return r;
}

// The file bytes a response carries, decompressed and placed at their
// offsets (holes and absent blocks stay zero); size is the file's size.
std::string Assemble(const vxa::ReadResponse& response, size_t size) {
  // Starting from zeros means that a hole needs no work, and that a block the response left out
  // shows up as a difference unless the file holds zeros there.
  std::string out(size, '\0');
  for (const utils::FileExtent& e : response.extents_data) {
    if (e.is_hole || e.data.empty()) continue;
    std::string plain(static_cast<size_t>(e.uncompressed_length), '\0');
    // Goes in as the room in plain; plain is then cut to whatever len holds after the call, so a
    // block that decompresses short is not padded with zeros.
    int len = static_cast<int>(plain.size());
    EXPECT_EQ(0, utils::SDDecompress(e.compression_type, e.data.data(),
                                     static_cast<int>(e.data.size()), &plain[0], &len));
    plain.resize(static_cast<size_t>(len));
    // The whole of plain is put in even when it runs past the end: with size 10, five bytes at
    // offset 8 make out 13 long, so the caller's comparison fails instead of hiding the excess. An
    // offset beyond size makes replace throw std::out_of_range.
    out.replace(static_cast<size_t>(e.offset), plain.size(), plain);
  }
  return out;
}

// Counts the bytes as carried, before decompression. A result of 0 still allows extents in the
// response, as long as none of them has data.
size_t DataBytes(const vxa::ReadResponse& response) {
  size_t n = 0;
  for (const utils::FileExtent& e : response.extents_data) n += e.data.size();
  return n;
}

bool HasLine(const testing_kit::LogCapture& logs, google::LogSeverity severity,
             const std::string& text) {
  for (const std::string& m : logs.Messages(severity))
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// A handler whose SMB read hook reports a lost share host.
class UnreachableShareHandler : public vxa::BackupAgentFilesetHandler {
 public:
  using vxa::BackupAgentFilesetHandler::BackupAgentFilesetHandler;
  // Takes the place of the base handler's SMB read, so no share is needed. It is reached only by
  // entries that have smb_params set; the others are still read from local files.
  void HandleReadUsingUserLevelSmb(const vxa::ReadRequest&, utils::SDCompType::type&,
                                   const vxa::SmbParams&, vxa::ReadResponse* response,
                                   std::shared_ptr<metrics::Timer>,
                                   vxa::FilesetOpLatencies*) override {
    response->status =
        utils::Status::FromErrnoExcepshun(-EHOSTUNREACH, "share host gone").ToCommonStatus();
  }
};

// One CPU, no usage growth: only the slot count limits.
class OneCpuPlatform : public vxa::CpuLimiterPlatform {
 public:
  int GetNumCpus(int32_t* n) override {
    *n = 1;
    return 0;
  }
  int GetTotalCpuUsage(uint64_t* u) override {
    *u = 0;
    return 0;
  }
  int GetProcessCpuUsage(uint64_t* u) override {
    *u = 0;
    return 0;
  }
  // Returns at once, so a wait that the limiter makes through the platform adds no time to the
  // test.
  void SleepMs(int64_t) override {}
};

// A handler whose SMB read hook takes a while and records when it ran.
class SlowShareHandler : public vxa::BackupAgentFilesetHandler {
 public:
  using vxa::BackupAgentFilesetHandler::BackupAgentFilesetHandler;
  using Clock = std::chrono::steady_clock;
  void HandleReadUsingUserLevelSmb(const vxa::ReadRequest&, utils::SDCompType::type&,
                                   const vxa::SmbParams&, vxa::ReadResponse* response,
                                   std::shared_ptr<metrics::Timer>,
                                   vxa::FilesetOpLatencies*) override {
    // The start is taken before the sleep and the end after it, so a recorded span covers the
    // hook's whole 150 ms, and two calls that run at once give overlapping spans.
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
      // Locked only once the sleep is over. Holding mu_ during the sleep would make the hook run
      // one at a time by itself, and the test could no longer tell whether the limiter did so.
      std::lock_guard<std::mutex> lock(mu_);
      runs_.emplace_back(start, Clock::now());
    }
    response->status = utils::Status::OK().ToCommonStatus();
  }
  std::vector<std::pair<Clock::time_point, Clock::time_point>> Runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs_;
};

// Serves one handler from a server inside the test process and keeps one client connected to it. A
// test may go through client_, which adds the transport, or call a handler directly. Handlers that
// tests build themselves share helper_ with the served one, so a change to the helper reaches
// both.
class FilesetReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is global to the process and one test changes it, so the value is kept here and put
    // back in TearDown for the tests that follow.
    saved_dump_dir_ = FLAGS_dump_thrift_dir;
    helper_ = std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags());
    handler_ = std::make_shared<vxa::BackupAgentFilesetHandler>(helper_);
    auto processor = std::make_shared<vxa::BackupAgentFilesetProcessor>(handler_);
    server_ = std::make_unique<backup_agent_test::AgentTestServer>(
        backup_agent_test::AgentTestServer::Services{{"BackupAgentFileset", processor}});
    // The port is known only from a constructed server, so server_ has to come before the
    // connection, and the connection before the client that is built on it.
    connection_ = std::make_unique<backup_agent_test::AgentTestConnection>(server_->port());
    client_ = std::make_unique<vxa::BackupAgentFilesetClient>(
        connection_->Multiplexed("BackupAgentFileset"));
  }
  void TearDown() override {
    // The reverse of the order in SetUp: the client uses the connection, and the connection talks
    // to the server, so each goes before the thing it depends on.
    client_.reset();
    connection_.reset();
    server_.reset();
    FLAGS_dump_thrift_dir = saved_dump_dir_;
  }

  // The check is EXPECT_TRUE because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns the path.
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(testing_kit::WriteWholeFile(path, content));
    return path;
  }

  static vxa::RequestContext JobContext() {
    vxa::RequestContext c;
    c.ndc_tag = "fileset-read-test";
    // The setter also marks the field as set, which assigning its members alone would not do. The
    // members can then be filled in directly.
    c.__set_job_context(common::JobContext());
    c.job_context.job_type = "FILESET_BACKUP";
    c.job_context.job_id = "job-7";
    return c;
  }

  // Declared first and therefore destroyed last, so the files outlive the handler and the server
  // even if TearDown did not get to release them.
  testing_kit::TempDir dir_;
  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::shared_ptr<vxa::BackupAgentFilesetHandler> handler_;
  std::unique_ptr<backup_agent_test::AgentTestServer> server_;
  std::unique_ptr<backup_agent_test::AgentTestConnection> connection_;
  std::unique_ptr<vxa::BackupAgentFilesetClient> client_;

 private:
  std::string saved_dump_dir_;
};

TEST_F(FilesetReadTest, BulkReadAnswersEveryEntryInOrder) {
  // Three full blocks and a tail of 100 bytes, 196708 in all, so the read has to deal with a last
  // block that is not full.
  const std::string a = RandomBytes(3 * kBlock + 100, 1);
  const std::string c = std::string(5000, 'c');
  const std::string missing = dir_.File("missing");
  vxa::BulkReadRequest request;
  request.context = JobContext();
  // A whole file, a missing one and a file read in two adjoining extents. The throughput expected
  // below adds 196708 for the first, 4096 + 10 = 4106 for the missing one and 1000 + 4000 = 5000
  // for the last, 205814 in all.
  request.read_requests = {ReadOf(File("a", a), {{0, static_cast<int64_t>(a.size())}}),
                           ReadOf(missing, {{0, 4096}, {4096, 10}}),
                           ReadOf(File("c", c), {{0, 1000}, {1000, 4000}})};
  request.__set_collect_latencies(true);
  testing_kit::LogCapture logs;
  vxa::BulkReadResponse response;
  client_->handleBulkRead(response, request);

  EXPECT_EQ(common::StatusCode::OK, response.status.code);
  ASSERT_EQ(3u, response.read_responses.size());
  EXPECT_EQ(common::StatusCode::OK, response.read_responses[0].status.code);
  EXPECT_EQ(a, Assemble(response.read_responses[0], a.size()));
  // The failed entry keeps its place in the list, so response i belongs to request i and a caller
  // can match them by index.
  EXPECT_EQ(-ENOENT, utils::ErrnoFromCommonStatus(response.read_responses[1].status));
  EXPECT_EQ(common::StatusCode::OK, response.read_responses[2].status.code);
  EXPECT_EQ(c, Assemble(response.read_responses[2], c.size()));
  EXPECT_TRUE(HasLine(logs, google::GLOG_WARNING, "Read failed for " + missing + ". Error: -2"));
  // Requested lengths, the failed entry's included.
  EXPECT_EQ(static_cast<int64_t>(a.size()) + 4106 + 5000, response.throughput.bytes);
  EXPECT_GT(response.latency.operations, 0);
  EXPECT_EQ(response.latency.operations, response.throughput.operations);
  EXPECT_GT(response.throughput.duration, 0);
  EXPECT_FALSE(response.op_latencies.empty());
  // The latencies of a bulk read are gathered on the bulk response; the entry's own map stays
  // empty although collecting was asked for.
  EXPECT_TRUE(response.read_responses[0].op_latencies.empty());

  vxa::BulkReadResponse empty;
  // Has neither entries nor a context, and is still answered OK with every count at zero.
  vxa::BulkReadRequest none;
  client_->handleBulkRead(empty, none);
  EXPECT_EQ(common::StatusCode::OK, empty.status.code);
  EXPECT_TRUE(empty.read_responses.empty());
  EXPECT_EQ(0, empty.throughput.bytes);
  EXPECT_EQ(0, empty.latency.operations);
  EXPECT_TRUE(empty.op_latencies.empty());
}

// Peer lengths are checked before anything is added or read: a negative
// length is refused, sums saturate, and a response never grows past the
// message cap: the read that would pass it and every later one fail with the
// "full" status, unread.
TEST_F(FilesetReadTest, BulkReadLengthsAndTheResponseBound) {
  const std::string a = std::string(1000, 'a');
  const std::string path = File("a", a);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // In the first case only the two good entries count, 1000 + 1000 = 2000: a negative length drops
  // its whole entry, even the valid {0, 10} before it. In the second, 1000 plus twice INT64_MAX
  // would overflow, so the total stops at INT64_MAX, and the {0, 10} entry after it leaves the
  // total there.
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> entries;
    std::vector<int> errnos;  // per entry: 0 OK, else the status's errno
    // The expected throughput. Entries refused as full count with their requested lengths, unlike
    // those with a negative length. In the last case that is 1000, two halves of the limit and
    // another 1000; the "/ 2 * 2" repeats the rounding of the two halves, so the sum also holds
    // for an odd limit.
    int64_t bytes;
  } cases[] = {
      {"negative lengths", {{{0, 1000}}, {{0, -5}}, {{0, 10}, {10, kMax}, {20, -1}}, {{0, 1000}}},
       {0, -EINVAL, -EINVAL, 0}, 2000},
      {"sums of INT64_MAX", {{{0, 1000}}, {{0, kMax}, {0, kMax}}, {{0, 10}}},
       {0, -ENOBUFS, -ENOBUFS}, kMax},
      {"past the message cap",
       {{{0, 1000}},
        {{0, vxa::BackupAgentFilesetHandler::kBulkReadResponseLimit / 2},
         {0, vxa::BackupAgentFilesetHandler::kBulkReadResponseLimit / 2}},
        {{0, 1000}}},
       {0, -ENOBUFS, -ENOBUFS},
       1000 + vxa::BackupAgentFilesetHandler::kBulkReadResponseLimit / 2 * 2 + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vxa::BulkReadRequest request;
    request.context = JobContext();
    for (const auto& extents : c.entries) request.read_requests.push_back(ReadOf(path, extents));
    vxa::BulkReadResponse response;
    handler_->handleBulkRead(response, request);
    EXPECT_EQ(common::StatusCode::OK, response.status.code);
    ASSERT_EQ(c.errnos.size(), response.read_responses.size());
    for (size_t i = 0; i < c.errnos.size(); ++i) {
      const auto& status = response.read_responses[i].status;
      if (c.errnos[i] == 0) {
        EXPECT_EQ(common::StatusCode::OK, status.code) << i;
        EXPECT_EQ(a, Assemble(response.read_responses[i], a.size()));
      } else {
        EXPECT_EQ(c.errnos[i], utils::ErrnoFromCommonStatus(status)) << i;
        // A refused entry must carry no extents at all, not even those that would still have
        // fitted.
        EXPECT_TRUE(response.read_responses[i].extents_data.empty()) << i;
      }
      // The errno alone does not say which bound was hit, so the text is checked as well.
      if (c.errnos[i] == -ENOBUFS) {
        EXPECT_NE(utils::Status::FromCommonStatus(status).Message().find("response is full"),
                  std::string::npos)
            << i;
      }
    }
    EXPECT_EQ(c.bytes, response.throughput.bytes);
  }
}

TEST_F(FilesetReadTest, SecondPassWithKnownFingerprintsSendsNoData) {
  const std::string content = RandomBytes(8 * kBlock, 2);
  const std::string path = File("blocks", content);
  // Two extents of four blocks each, with the border at 4 * 65536 = 262144. The fingerprints sent
  // back later have to be split at that border.
  const std::vector<std::pair<int64_t, int64_t>> extents = {{0, 4 * kBlock},
                                                            {4 * kBlock, 4 * kBlock}};
  vxa::BulkReadRequest first;
  first.context = JobContext();
  first.read_requests = {ReadOf(path, extents)};
  // No fingerprints known yet: every block is sent with its fingerprint.
  for (utils::FileExtentMetadata& m : first.read_requests[0].extents_metadata)
    m.__set_fingerprints({});
  vxa::BulkReadResponse one;
  client_->handleBulkRead(one, first);
  ASSERT_EQ(1u, one.read_responses.size());
  ASSERT_EQ(common::StatusCode::OK, one.read_responses[0].status.code);
  EXPECT_EQ(content, Assemble(one.read_responses[0], content.size()));

  // The fingerprints of each requested extent, in block order.
  vxa::BulkReadRequest second = first;
  for (utils::FileExtentMetadata& m : second.read_requests[0].extents_metadata) {
    std::vector<std::string> prints;
    for (const utils::FileExtent& e : one.read_responses[0].extents_data) {
      // One requested extent may be answered by several, so they are matched by where they start.
      // The range is half open: a block at 262144 belongs to the second extent only and is not
      // counted twice.
      if (e.offset >= m.offset && e.offset < m.offset + m.length)
        prints.insert(prints.end(), e.fingerprints.begin(), e.fingerprints.end());
    }
    ASSERT_EQ(4u, prints.size());
    for (const std::string& p : prints) EXPECT_EQ(20u, p.size());
    m.__set_fingerprints(prints);
  }
  vxa::BulkReadResponse two;
  client_->handleBulkRead(two, second);
  ASSERT_EQ(1u, two.read_responses.size());
  EXPECT_EQ(common::StatusCode::OK, two.read_responses[0].status.code);
  // Every fingerprint matched, so the answer is OK but carries no file bytes.
  EXPECT_EQ(0u, DataBytes(two.read_responses[0]));

  // One changed block comes back alone.
  std::string changed = content;
  // XOR with a value other than zero is certain to change the byte. Its offset, 5 * 65536 + 7 =
  // 327687, lies in the block that starts at 327680, the second block of the second extent.
  changed[5 * kBlock + 7] ^= 0x5a;
  ASSERT_TRUE(testing_kit::WriteWholeFile(path, changed));
  vxa::BulkReadResponse three;
  // Sends the fingerprints of the old content again, so exactly the changed block no longer
  // matches.
  client_->handleBulkRead(three, second);
  ASSERT_EQ(1u, three.read_responses.size());
  size_t blocks = 0;
  for (const utils::FileExtent& e : three.read_responses[0].extents_data) {
    if (e.data.empty()) continue;
    EXPECT_EQ(5 * kBlock, e.offset);
    // Counted by fingerprints, one for each block, because a single extent with data could cover
    // more than one block.
    blocks += e.fingerprints.size();
  }
  EXPECT_EQ(1u, blocks);
}

TEST_F(FilesetReadTest, UnsupportedCallsAnswerUnimplemented) {
  const common::Status unimplemented = utils::Status::UNIMPLEMENTED().ToCommonStatus();
  testing_kit::LogCapture logs;
  vxa::HashResponse hash;
  client_->computeHash(hash, vxa::HashRequest());
  EXPECT_EQ(unimplemented, hash.status);
  vxa::YaraMalwareResponse yara;
  client_->handleYaraMalwareMatch(yara, vxa::YaraMalwareMatchRequest());
  EXPECT_EQ(unimplemented, yara.status);
  EXPECT_TRUE(HasLine(logs, google::GLOG_ERROR, "Hash computation unsupported"));
  EXPECT_TRUE(HasLine(logs, google::GLOG_ERROR, "Yara matching unsupported"));

  // An SMB entry fails alone; its neighbours are read.
  const std::string path = File("plain", "plain data");
  vxa::ReadRequest smb = ReadOf("share/file", {{0, 10}});
  // Having this field set, even to default parameters, is what sends the entry to the SMB hook;
  // the path by itself does not. The handler served here keeps the base hook, which answers
  // UNIMPLEMENTED.
  smb.__set_smb_params(vxa::SmbParams());
  vxa::BulkReadRequest request;
  request.read_requests = {ReadOf(path, {{0, 10}}), smb, ReadOf(path, {{0, 5}})};
  vxa::BulkReadResponse response;
  client_->handleBulkRead(response, request);
  EXPECT_EQ(common::StatusCode::OK, response.status.code);
  ASSERT_EQ(3u, response.read_responses.size());
  EXPECT_EQ(common::StatusCode::OK, response.read_responses[0].status.code);
  EXPECT_EQ(unimplemented, response.read_responses[1].status);
  EXPECT_EQ(common::StatusCode::OK, response.read_responses[2].status.code);
  EXPECT_TRUE(HasLine(logs, google::GLOG_ERROR,
                      "File reading using SMB library is only supported on internal backup-agent"));
  EXPECT_TRUE(HasLine(logs, google::GLOG_WARNING, "Read failed for share/file. Error: -1"));

  vxa::ReadResponse single;
  // The same entry sent as a single read gets the same status in its response; the failure is not
  // raised as an exception in the client.
  client_->handleRead(single, smb);
  EXPECT_EQ(unimplemented, single.status);
}

TEST_F(FilesetReadTest, UnreachableShareHostStopsTheBulkRead) {
  auto handler = std::make_shared<UnreachableShareHandler>(helper_);
  const std::string path = File("before", "0123456789");
  vxa::ReadRequest smb = ReadOf("share/file", {{0, 10}});
  smb.__set_smb_params(vxa::SmbParams());
  vxa::BulkReadRequest request;
  request.read_requests = {ReadOf(path, {{0, 10}}), smb, ReadOf(path, {{0, 10}})};
  vxa::BulkReadResponse response;
  handler->handleBulkRead(response, request);
  // Most entry failures stay in their own entry, as for a missing file, but a lost share host
  // becomes the status of the whole call.
  EXPECT_EQ(-EHOSTUNREACH, utils::ErrnoFromCommonStatus(response.status));
  // Only the entry before the lost host has an answer. Neither the failed entry nor the one after
  // it is in the list, so here the list is shorter than the request, and the throughput counts
  // just the first 10 bytes.
  ASSERT_EQ(1u, response.read_responses.size());
  EXPECT_EQ(10, response.throughput.bytes);
}

TEST_F(FilesetReadTest, ThrottledBulkReadsHoldTheirSlotForTheWholeCall) {
  // Puts a limiter into the shared helper, so this has to happen before any of the calls that are
  // to be throttled.
  ASSERT_EQ(0, vxa::CpuLimiter::InitializeCpuLimiter(50, std::make_shared<OneCpuPlatform>(),
                                                     &helper_->cpu_limiter));
  auto handler = std::make_shared<SlowShareHandler>(helper_);
  vxa::ReadRequest smb = ReadOf("share/file", {{0, 10}});
  smb.__set_smb_params(vxa::SmbParams());
  vxa::BulkReadRequest request;
  // Two entries in each call and three callers give the six runs expected below, about 6 * 150 =
  // 900 ms when they go one after the other.
  request.read_requests = {smb, smb};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      vxa::BulkReadResponse response;
      handler->handleBulkRead(response, request);
    });
  }
  for (std::thread& t : callers) t.join();
  auto runs = handler->Runs();
  ASSERT_EQ(6u, runs.size());
  // Pairs sort by their start, so comparing each end with the next start is enough to find any
  // overlap among the six.
  std::sort(runs.begin(), runs.end());
  // Entries of one call follow each other; calls never overlap.
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_LE(runs[i - 1].second, runs[i].first);
  // All callers have been joined by now, so no call can still be using the limiter when it goes.
  helper_->cpu_limiter.reset();
}

TEST_F(FilesetReadTest, VerboseBulkReadDumpsPairByBaseName) {
  const std::string path = File("dumped", "some bytes");
  vxa::BulkReadRequest request;
  request.context.ndc_tag = "verbose";
  request.context.__set_verbose_level(1);
  request.read_requests = {ReadOf(path, {{0, 10}})};

  // The server runs in this process, so the new value is seen by requests sent from here on, with
  // no restart.
  FLAGS_dump_thrift_dir = dir_.File("dumps");
  vxa::BulkReadResponse response;
  client_->handleBulkRead(response, request);
  EXPECT_EQ(common::StatusCode::OK, response.status.code);
  std::map<std::string, std::vector<std::string>> by_base;
  // Together with the call above this makes three, so three different base names show that calls
  // do not overwrite each other's dumps.
  for (int i = 0; i < 2; ++i) {
    vxa::BulkReadResponse again;
    client_->handleBulkRead(again, request);
  }
  // Owned by a unique_ptr so that the directory is closed even when an ASSERT below leaves the
  // test early.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(FLAGS_dump_thrift_dir.c_str()), ::closedir);
  ASSERT_NE(nullptr, d);
  while (dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const size_t dot = name.find('.');
    ASSERT_EQ(10u, dot) << name;
    // The key is the ten characters before the first dot; the value keeps the dot, as in
    // ".bulkReadRequest".
    by_base[name.substr(0, dot)].push_back(name.substr(dot));
  }
  ASSERT_EQ(3u, by_base.size());
  for (auto& entry : by_base) {
    // readdir gives names in no fixed order, so they are sorted before being compared with the
    // expected pair.
    std::sort(entry.second.begin(), entry.second.end());
    EXPECT_EQ((std::vector<std::string>{".bulkReadRequest", ".bulkReadResponse"}), entry.second);
  }
  vxa::BulkReadResponse decoded;
  const std::string base = FLAGS_dump_thrift_dir + "/" + by_base.begin()->first;
  vxa::BackupAgentDebug::decodeBulkReadResponse(base + ".bulkReadResponse", &decoded);
  EXPECT_EQ(1u, decoded.read_responses.size());

  // A dump directory that cannot be made: the call still succeeds.
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir_.File("plainfile"), "x"));
  // The parent is a regular file, so making the directory fails whichever user runs the test;
  // removing write permission would not stop root.
  FLAGS_dump_thrift_dir = dir_.File("plainfile") + "/dumps";
  testing_kit::LogCapture logs;
  vxa::BulkReadResponse blocked;
  client_->handleBulkRead(blocked, request);
  EXPECT_EQ(common::StatusCode::OK, blocked.status.code);
  ASSERT_EQ(1u, blocked.read_responses.size());
  EXPECT_EQ(common::StatusCode::OK, blocked.read_responses[0].status.code);
  EXPECT_TRUE(HasLine(logs, google::GLOG_WARNING, "Failed to create directory"));
}

TEST_F(FilesetReadTest, FileSizeFlushAndPing) {
  vxa::FileSizeRequest size_request;
  size_request.file_path = File("sized", std::string(1234, 's'));
  vxa::FileSizeResponse size;
  client_->handleFileSize(size, size_request);
  EXPECT_EQ(common::StatusCode::OK, size.status.code);
  EXPECT_EQ(1234, size.file_size);

  struct stat st;
  ASSERT_EQ(0, ::stat(dir_.path().c_str(), &st));
  // A directory is accepted too and answers the st_size that stat reports for it, not the total of
  // the files inside.
  size_request.file_path = dir_.path();
  client_->handleFileSize(size, size_request);
  EXPECT_EQ(static_cast<int64_t>(st.st_size), size.file_size);

  // A fresh response, because size still holds the directory's size and the check for file_size 0
  // needs a value not left over from an earlier call.
  vxa::FileSizeResponse missing;
  size_request.file_path = dir_.File("nothing");
  client_->handleFileSize(missing, size_request);
  EXPECT_EQ(-ENOENT, utils::ErrnoFromCommonStatus(missing.status));
  EXPECT_EQ("Stat failed for " + size_request.file_path + ". Error: No such file or directory",
            missing.status.message);
  EXPECT_EQ(0, missing.file_size);

  // A read of the job that is not its last keeps its descriptor cached
  // until the job's cache is flushed.
  vxa::ReadRequest read = ReadOf(File("cached", "cached bytes"), {{0, 6}});
  // The same job as in the flush below, which has to find the descriptor this read left in that
  // job's cache.
  read.context = JobContext();
  read.__set_is_last_extent(false);
  vxa::ReadResponse r;
  client_->handleRead(r, read);
  ASSERT_EQ(common::StatusCode::OK, r.status.code);
  testing_kit::LogCapture logs;
  vxa::FlushFDCacheRequest flush;
  flush.context = JobContext();
  vxa::FlushFDCacheResponse flushed;
  client_->handleFlushFDCache(flushed, flush);
  EXPECT_EQ(common::StatusCode::OK, flushed.status.code);
  // The first flush took the one cached item, so a repeat finds none and is still answered, as is
  // the request after it that names no job.
  client_->handleFlushFDCache(flushed, flush);
  client_->handleFlushFDCache(flushed, vxa::FlushFDCacheRequest());
  EXPECT_TRUE(HasLine(logs, google::GLOG_INFO, "FlushFDCache, Flushing cache with 1 items"));
  EXPECT_TRUE(HasLine(logs, google::GLOG_INFO, "FlushFDCache, Flushing cache with 0 items"));

  vxa::PingResponse pong;
  client_->ping(pong, vxa::PingRequest());
  EXPECT_EQ(common::StatusCode::OK, pong.status.code);
}

// A member that a local user swapped for a FIFO, for a link to a terminal
// of theirs, or below a directory swapped for a link to /dev/pts is never
// opened: the read answers the open failure at once (no thread waits on
// the FIFO) and the object sees no open; a regular file and a link to one
// at the same place are read byte for byte, and a bulk read goes on after
// the refused member.
TEST_F(FilesetReadTest, OnlyRegularMembersAreOpened) {
  special_files::Pty pty;
  ASSERT_FALSE(pty.path().empty());
  if (testing_kit::EnsureTestUsers().empty()) {
    // The group argument of -1 leaves the group as it is; only the owner changes.
    ASSERT_EQ(0, ::chown(pty.path().c_str(), testing_kit::UidOf(testing_kit::kPlainUser),
                         static_cast<gid_t>(-1)));
  }
  // One full block and 333 bytes more, so the regular members are compared across a block border
  // and a short tail.
  const std::string content = RandomBytes(kBlock + 333, 9);
  const std::string regular = File("regular", content);
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  ASSERT_EQ(0, ::symlink(pty.path().c_str(), dir_.File("tty").c_str()));
  // Here the link is a directory in the middle of the path, and the last component is the terminal
  // device itself. A check that only asks whether the last component is a link would not notice
  // it.
  ASSERT_EQ(0, ::symlink("/dev/pts", dir_.File("swapped").c_str()));
  ASSERT_EQ(0, ::symlink(regular.c_str(), dir_.File("link").c_str()));
  struct Case {
    std::string path;
    std::string watched;  // empty: a regular member, read in full
  };
  // The FIFO last: a read that hangs on it leaves the connection unusable.
  const std::vector<Case> cases = {
      {dir_.File("tty"), pty.path()},
      {dir_.File("swapped/" + pty.number()), pty.path()},
      {regular, ""},
      {dir_.File("link"), ""},
      {fifo, fifo},
  };
  const auto length = static_cast<int64_t>(content.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const bool bulk : {false, true}) {
      SCOPED_TRACE(bulk ? "bulk" : "single");
      // Made anew for each pass, so Opens counts only what this one read does, and it is set up
      // before the read so that no open is missed.
      special_files::OpenWatch watch;
      if (!c.watched.empty()) ASSERT_TRUE(watch.Watch(c.watched));
      vxa::ReadRequest read = ReadOf(c.path, {{0, length}});
      read.context = JobContext();
      vxa::ReadResponse response;
      vxa::ReadResponse after;  // a regular member after it in the same bulk read
      const std::string no_answer = special_files::ReturnsWithin(
          [&] {
            if (!bulk) {
              client_->handleRead(response, read);
              return;
            }
            vxa::BulkReadRequest request;
            request.context = JobContext();
            request.read_requests = {read, ReadOf(regular, {{0, length}})};
            vxa::BulkReadResponse answer;
            client_->handleBulkRead(answer, request);
            // Inside the lambda a failed ASSERT leaves only the lambda, which is enough to keep
            // the two lines below from indexing a short list.
            ASSERT_EQ(2u, answer.read_responses.size());
            response = answer.read_responses[0];
            after = answer.read_responses[1];
          },
          std::chrono::seconds(30), c.watched == fifo ? fifo : "");
      ASSERT_EQ("", no_answer);
      if (c.watched.empty()) {
        EXPECT_EQ(common::StatusCode::OK, response.status.code) << response.status.message;
        EXPECT_EQ(content, Assemble(response, content.size()));
      } else {
        // Refusal looks the same for a FIFO and for a terminal reached through either kind of
        // link: EINVAL, and a message that names the path as requested.
        EXPECT_EQ(-EINVAL, utils::ErrnoFromCommonStatus(response.status));
        EXPECT_EQ("File open failed: " + c.path + ". Error status: Invalid argument",
                  response.status.message);
        EXPECT_EQ(0, watch.Opens());
      }
      if (bulk) EXPECT_EQ(content, Assemble(after, content.size()));
    }
  }
}

TEST(SimpleTimerTest, KeepsTheLastDurationUnderItsKey) {
  int64_t ns = 0;
  metrics::SimpleTimer timer(&ns);
  // Each update replaces the one before: 7 and then 42 leave 42, not 49. The timer writes into the
  // caller's variable, so ns has to outlive it.
  timer.Update(std::chrono::nanoseconds(7));
  timer.Update(std::chrono::nanoseconds(42));
  EXPECT_EQ(42, ns);
  auto out = std::make_shared<metrics::PrintableKeyVals>();
  timer.GetPrintableKeyVal("bulk", out);
  timer.GetPrintableKeyVal("", out);
  EXPECT_EQ((metrics::PrintableKeyVals{{"bulk_duration", "42"}, {"duration", "42"}}), *out);
}

}  // namespace

// The ingest server end to end: a peer speaking the redirection library's
// byte layout on one side, a serviceWorker in between, and an in-memory
// FileServer behind TLS (framed, multiplexed "FileServer") on the other.
// Replies have their fixed sizes and fields at their offsets, data land in
// the FileServer, failures of the node or of the call reach the peer as
// errno values, and input the server cannot take in step closes the
// connection.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/tests/log_capture.h"
#include "vxa/ingest_service_handler.h"
#include "vxa/tests/ingest_test_file_server.h"

namespace {

using ingest_test::IngestPeer;
using ingest_test::InMemoryFileServer;
using ingest_test::SettingsFor;
using ingest_test::TlsFileServer;
using testing_kit::LogCapture;
using vxa::IngestOp;
using vxa::IngestServiceHandler;

// These tests drive one ingest worker over a socket pair and check both ends of the path: the raw
// reply bytes the peer gets, and the calls and file contents the node records. The fixture starts
// a TLS file server, points the process-wide ingest settings at it, and makes the peer on first
// use, so a test that changes the settings does so before the worker starts. Replies are read in
// request order on one stream, so a reply left unread or a stray byte would shift everything after
// it. Log lines are checked once a reply, a close or a join shows that the worker has passed that
// point.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Copies the bytes out instead of casting the pointer, so offset need not be aligned for T. The
// value is taken in the host's byte order. The caller must keep offset + sizeof(T) within bytes,
// as nothing is checked here.
template <typename T>
T At(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

// Holds one node and at most one current peer. A test that needs a fresh connection resets peer_
// and calls Peer() again.
class IngestForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing_kit::TlsFiles& tls = testing_kit::TlsFixture();
    ASSERT_TRUE(tls.ok) << tls.error;
    // The test keeps its own reference to the handler, so it can look at files and recorded calls
    // while the server's threads use the same object.
    handler_ = std::make_shared<InMemoryFileServer>();
    server_ = std::make_unique<TlsFileServer>(handler_);
    // The settings are shared by the whole process, so the old ones are kept before the test's own
    // replace them and are put back in TearDown.
    saved_ = IngestServiceHandler::GetSettings();
    IngestServiceHandler::SetSettings(SettingsFor(server_->port()));
  }
  void TearDown() override {
    // The peer goes first: its destructor closes the socket and joins the worker, so no worker is
    // still calling the node when the server stops, or reading the settings when they are
    // restored.
    peer_.reset();
    server_.reset();
    IngestServiceHandler::SetSettings(saved_);
  }
  // A connected peer whose worker has named the test node.
  IngestPeer& Peer() {
    // Made on demand, because the worker thread starts in the IngestPeer constructor and a test
    // may still want to change the settings. Init sends the address that a worker expects before
    // the first operation code.
    if (!peer_) {
      peer_ = std::make_unique<IngestPeer>();
      peer_->Init("127.0.0.1");
    }
    return *peer_;
  }
  // For operations whose whole reply is an error number: ftruncate, close and unlink. It waits for
  // the reply, up to the peer's receive time-out, and throws if none comes.
  int32_t ErrorReply() { return Peer().RecvRecord<vxa::IngestErrorReply>().error; }

  LogCapture logs_;
  std::shared_ptr<InMemoryFileServer> handler_;
  std::unique_ptr<TlsFileServer> server_;
  std::unique_ptr<IngestPeer> peer_;
  vxa::IngestSettings saved_;
};

// The steps share one connection and build on each other: the handle from the open, the content
// from the writes and the later unlink are all relied on further down.
TEST_F(IngestForwarding, EveryOperationRoundTripsWithItsReplyLayout) {
  IngestPeer& peer = Peer();
  // open: 8 bytes, handle then error. O_WRONLY|O_CREAT reaches the node as
  // O_CREAT alone; the mode is passed unchanged.
  const auto opened = peer.Open("/dest/new", O_WRONLY | O_CREAT, 0640);
  // The in-memory node gives out handles from 3, so the first successful open of a test can be
  // named by that number.
  EXPECT_EQ(opened.handle, 3);
  EXPECT_EQ(opened.error, 0);
  ASSERT_EQ(handler_->opens().size(), 1u);
  EXPECT_EQ(handler_->opens()[0].path, "/dest/new");
  EXPECT_EQ(handler_->opens()[0].flags, 0x40);
  EXPECT_EQ(handler_->opens()[0].mode, 0640);

  // write: 16 bytes, error at 0 and size at 8; the data land in the node.
  peer.SendIo(IngestOp::kWrite, 3, 0, 11);
  peer.Send("hello world");
  const std::string wrote = peer.Recv(16);
  EXPECT_EQ(At<int32_t>(wrote, 0), 0);
  // The size is an 8-byte value at offset 8, so bytes 4 to 7 are a gap after the 4-byte error.
  EXPECT_EQ(At<int64_t>(wrote, 8), 11);
  // Five bytes at offset 6 replace "world" and leave "hello " in place, which shows that the
  // offset reaches the node.
  EXPECT_EQ(peer.Write(3, 6, "WORLD").size, 5);
  std::string content;
  ASSERT_TRUE(handler_->GetFile("/dest/new", &content));
  EXPECT_EQ(content, "hello WORLD");

  // read: 16 bytes, then the data.
  peer.SendIo(IngestOp::kRead, 3, 2, 100);
  const std::string read = peer.Recv(16);
  EXPECT_EQ(At<int32_t>(read, 0), 0);
  EXPECT_EQ(At<int64_t>(read, 8), 9);
  EXPECT_EQ(peer.Recv(9), "llo WORLD");

  // fstat and stat: 88 bytes.
  for (const bool by_path : {false, true}) {
    // Both ways must give the same 88 bytes, since the node fills them from the same file.
    if (by_path) {
      peer.SendPathOp(IngestOp::kStat, "/dest/new");
    } else {
      peer.SendHandleOp(IngestOp::kFstat, 3);
    }
    const std::string st = peer.Recv(88);
    EXPECT_EQ(At<int32_t>(st, 0), 2049);
    EXPECT_EQ(At<int32_t>(st, 4), 1234);
    EXPECT_EQ(At<int32_t>(st, 8), 0100644);
    EXPECT_EQ(At<int32_t>(st, 12), 1);
    EXPECT_EQ(At<int32_t>(st, 16), 1000);
    EXPECT_EQ(At<int32_t>(st, 20), 1001);
    EXPECT_EQ(At<int32_t>(st, 24), 7);
    // The 8-byte fields start at multiples of 8, which leaves gaps at 28 and 44 after the 4-byte
    // fields before them. The size is that of "hello WORLD".
    EXPECT_EQ(At<int64_t>(st, 32), 11);
    EXPECT_EQ(At<int32_t>(st, 40), 4096);
    // 11 bytes round up to one block of 512.
    EXPECT_EQ(At<int64_t>(st, 48), 1);
    EXPECT_EQ(At<int64_t>(st, 56), 1700000001);
    EXPECT_EQ(At<int64_t>(st, 64), 1700000002);
    EXPECT_EQ(At<int64_t>(st, 72), 1700000003);
    EXPECT_EQ(At<int32_t>(st, 80), 0);
  }

  // statfs and fstatfs: 64 bytes.
  for (const bool by_path : {true, false}) {
    if (by_path) {
      peer.SendPathOp(IngestOp::kStatfs, "/dest/new");
    } else {
      peer.SendHandleOp(IngestOp::kFstatfs, 3);
    }
    const std::string sf = peer.Recv(64);
    EXPECT_EQ(At<int32_t>(sf, 0), 0xef53);
    EXPECT_EQ(At<int32_t>(sf, 4), 4096);
    // 1 << 32 does not fit in 32 bits, so a count cut to 4 bytes on the way would show up here as
    // 0.
    EXPECT_EQ(At<int64_t>(sf, 8), 1LL << 32);
    EXPECT_EQ(At<int64_t>(sf, 16), 1000);
    EXPECT_EQ(At<int64_t>(sf, 24), 900);
    EXPECT_EQ(At<int32_t>(sf, 32), 65536);
    EXPECT_EQ(At<int32_t>(sf, 36), 60000);
    EXPECT_EQ(At<int32_t>(sf, 40), 11);
    EXPECT_EQ(At<int32_t>(sf, 44), 22);
    EXPECT_EQ(At<int32_t>(sf, 48), 255);
    EXPECT_EQ(At<int32_t>(sf, 52), 4096);
    EXPECT_EQ(At<int32_t>(sf, 56), 0x20);
    EXPECT_EQ(At<int32_t>(sf, 60), 0);
  }

  // ftruncate, close, unlink: 4 bytes of error.
  peer.SendOp(IngestOp::kFtruncate);
  vxa::IngestFtruncateRequest truncate;
  // SendRecord sends the struct's raw bytes, so any padding is cleared first.
  std::memset(&truncate, 0, sizeof(truncate));
  truncate.handle = 3;
  truncate.length = 5;
  peer.SendRecord(truncate);
  EXPECT_EQ(ErrorReply(), 0);
  ASSERT_TRUE(handler_->GetFile("/dest/new", &content));
  EXPECT_EQ(content, "hello");
  peer.SendHandleOp(IngestOp::kClose, 3);
  EXPECT_EQ(ErrorReply(), 0);
  // The first close removed the handle, so closing it again is an error of the node that must
  // reach the peer as EBADF.
  peer.SendHandleOp(IngestOp::kClose, 3);
  EXPECT_EQ(ErrorReply(), EBADF);
  peer.SendPathOp(IngestOp::kUnlink, "/dest/new");
  EXPECT_EQ(ErrorReply(), 0);

  // A stat of a missing file answers the node's errno with what it holds.
  peer.SendPathOp(IngestOp::kStat, "/dest/new");
  // A failed stat still has the full 88 bytes. The peer reads a fixed size, so a shorter error
  // reply would leave it waiting.
  const std::string missing = peer.Recv(88);
  EXPECT_EQ(At<int32_t>(missing, 80), ENOENT);
  EXPECT_EQ(At<int64_t>(missing, 32), 0);
  // Nothing may follow the last reply; a leftover byte would be taken for the start of the next
  // one.
  EXPECT_EQ(peer.Pending(), 0u);

  // The exact list shows one node call for each request, in order. The open without O_TRUNC, in
  // particular, brings no truncation with it.
  EXPECT_EQ(handler_->methods(),
            (std::vector<std::string>{
                "openRegularFile", "writeRegularFile", "writeRegularFile", "readRegularFile",
                "fstatRegularFile", "statRegularFile", "statFilesystem", "fstatFilesystem",
                "ftruncateRegularFile", "closeRegularFile", "closeRegularFile",
                "unlinkRegularFile", "statRegularFile"}));
  const auto info = logs_.Messages(google::GLOG_INFO);
  EXPECT_TRUE(Contains(info, "Connection to: 127.0.0.1"));
  // The log shows the flags as the peer sent them, in hex (0x41), with the mode in octal, while
  // the node was given 0x40.
  EXPECT_TRUE(Contains(info, "open(/dest/new,41,640)=3,0"));
  EXPECT_TRUE(Contains(info, "wrote(3,6,5)=5"));
  // The count is logged in hex: 64 stands for the 100 bytes asked for, and 9 is what was read.
  EXPECT_TRUE(Contains(info, "read(3,2,64)=9"));
  EXPECT_TRUE(Contains(info, "ftruncate(3,5)=0"));
  EXPECT_TRUE(Contains(logs_.Messages(google::GLOG_ERROR), "Error in FileService Close: 1"));
}

// The node's open does not truncate: an open asking for O_TRUNC is followed
// by a truncation to 0, so a shorter rewrite leaves no old tail.
TEST_F(IngestForwarding, TruncatingOpenEmptiesTheRemoteFile) {
  // AddFile changes the map directly, so it leaves no entry in methods() or opens().
  handler_->AddFile("/dest/ten", "0123456789");
  IngestPeer& peer = Peer();
  const auto opened = peer.Open("/dest/ten", O_WRONLY | O_TRUNC, 0);
  ASSERT_EQ(opened.error, 0);
  EXPECT_EQ(peer.Write(opened.handle, 0, "abc").size, 3);
  std::string content;
  ASSERT_TRUE(handler_->GetFile("/dest/ten", &content));
  // Without the truncation the three bytes would cover just the start and the file would hold
  // "abc3456789", as the second half of the test shows.
  EXPECT_EQ(content, "abc");
  // methods() returns a fresh copy, so it is kept in a variable; begin() and end() of two separate
  // calls would belong to different vectors.
  const auto methods = handler_->methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "ftruncateRegularFile"), methods.end());

  // Without O_TRUNC the tail stays.
  handler_->AddFile("/dest/keep", "0123456789");
  const auto kept = peer.Open("/dest/keep", O_WRONLY, 0);
  ASSERT_EQ(kept.error, 0);
  EXPECT_EQ(peer.Write(kept.handle, 0, "abc").size, 3);
  ASSERT_TRUE(handler_->GetFile("/dest/keep", &content));
  EXPECT_EQ(content, "abc3456789");
}

TEST_F(IngestForwarding, SyncFlagsAndReadsOfNothing) {
  IngestPeer& peer = Peer();
  handler_->AddFile("/dest/a", "abc");
  // The two opens get handles 3 and 4, and the rest of the test uses 3.
  EXPECT_EQ(peer.Open("/dest/a", O_RDWR | O_SYNC | O_APPEND, 0).error, 0);
  EXPECT_EQ(peer.Open("/dest/a", O_RDONLY | O_DSYNC, 0).error, 0);
  ASSERT_EQ(handler_->opens().size(), 2u);
  // O_RDWR is 2 and O_SYNC is 0x101000 on Linux; O_APPEND (0x400) is dropped on the way to the
  // node.
  EXPECT_EQ(handler_->opens()[0].flags, 0x101002);
  // O_DSYNC alone is 0x1000, yet the node sees the full O_SYNC value, so the weaker request is
  // widened to the stronger one.
  EXPECT_EQ(handler_->opens()[1].flags, 0x101000);

  // A read at the end answers size 0 and sends nothing after the reply.
  std::string data;
  // Offset 3 is exactly the end of "abc". Read() waits for data only when the size is above 0, so
  // it returns right after the reply.
  const auto reply = peer.Read(3, 3, 10, &data);
  EXPECT_EQ(reply.error, 0);
  EXPECT_EQ(reply.size, 0);
  // A further request shows the stream is still in step: stray data after the empty read would be
  // taken for this reply.
  peer.SendHandleOp(IngestOp::kClose, 3);
  EXPECT_EQ(ErrorReply(), 0);
  EXPECT_EQ(peer.Pending(), 0u);
}

TEST_F(IngestForwarding, UnknownCodeSendsNothingAndTheNextByteIsACode) {
  IngestPeer& peer = Peer();
  handler_->AddFile("/dest/a", "abc");
  // Two unknown codes in one send. If the worker took the second byte as an argument of the first,
  // just one error would be logged.
  const uint8_t unknown[] = {10, 255};
  peer.Send(unknown, sizeof(unknown));
  EXPECT_EQ(peer.Open("/dest/a", O_RDONLY, 0).handle, 3);
  EXPECT_EQ(peer.Pending(), 0u);
  EXPECT_EQ(handler_->methods(), std::vector<std::string>{"openRegularFile"});
  const auto errors = logs_.Messages(google::GLOG_ERROR);
  // Counts messages equal to the whole text, not those containing it. The open's reply has already
  // arrived, so both codes have been handled by now.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Unknown command op code"), 2);
}

TEST_F(IngestForwarding, NodeFailuresReachThePeerAsErrnoValues) {
  IngestPeer& peer = Peer();
  handler_->AddFile("/dest/a", "abcdef");
  // Opened before any failure is switched on, so handle 3 stays valid for the reads and writes
  // below.
  ASSERT_EQ(peer.Open("/dest/a", O_RDWR, 0).handle, 3);

  // An exception of the FileServer call answers EIO instead of no reply,
  // and the connection goes on.
  handler_->throw_next = true;
  const auto failed_open = peer.Open("/dest/a", O_RDWR, 0);
  EXPECT_EQ(failed_open.handle, -1);
  EXPECT_EQ(failed_open.error, EIO);
  handler_->throw_next = true;
  std::string data;
  auto read = peer.Read(3, 0, 4, &data);
  EXPECT_EQ(read.error, EIO);
  // A size of -1 also tells the peer that no data follow, so Read() returns without waiting for
  // any.
  EXPECT_EQ(read.size, -1);
  handler_->throw_next = true;
  peer.SendPathOp(IngestOp::kStat, "/dest/a");
  const std::string st = peer.Recv(88);
  EXPECT_EQ(At<int32_t>(st, 80), EIO);
  EXPECT_EQ(At<int64_t>(st, 32), 0);

  // An error status with error number 0 is EIO, not success.
  handler_->bad_status_next = true;
  auto written = peer.Write(3, 0, "xy");
  EXPECT_EQ(written.error, EIO);
  EXPECT_EQ(written.size, -1);
  handler_->bad_status_next = true;
  peer.SendPathOp(IngestOp::kUnlink, "/dest/a");
  EXPECT_EQ(ErrorReply(), EIO);
  EXPECT_TRUE(Contains(logs_.Messages(google::GLOG_ERROR), "Error in FileService Write: 1"));

  // A read answer that announces more bytes than it carries is EIO.
  handler_->read_size_extra = 5;
  read = peer.Read(3, 0, 4, &data);
  EXPECT_EQ(read.error, EIO);
  EXPECT_EQ(read.size, -1);

  // Still in step.
  read = peer.Read(3, 1, 3, &data);
  // Three bytes from offset 1 of "abcdef": the failed write of "xy" and the failed unlink changed
  // nothing.
  EXPECT_EQ(read.size, 3);
  EXPECT_EQ(data, "bcd");

  // Failure lines are written before the next code is read.
  const auto errors = logs_.Messages(google::GLOG_ERROR);
  EXPECT_TRUE(Contains(errors, "Connection Error: FileServer failure"));
  EXPECT_TRUE(Contains(errors, "Error in open()"));
  EXPECT_TRUE(Contains(errors, "Error in read()"));
  EXPECT_TRUE(Contains(errors, "Error in stat()"));
}

TEST_F(IngestForwarding, ReadCountsAboveTheLimitAskForLess) {
  vxa::IngestSettings s = SettingsFor(server_->port());
  // Set before Peer() is called, so the worker starts with the limit of 4 in place.
  s.max_read_size = 4;
  IngestServiceHandler::SetSettings(s);
  IngestPeer& peer = Peer();
  handler_->AddFile("/dest/a", "abcdefgh");
  ASSERT_EQ(peer.Open("/dest/a", O_RDONLY, 0).handle, 3);
  std::string data;
  // A large count, a negative one, and 1 << 32, whose low 32 bits are 0: a count narrowed before
  // it is compared with the limit would ask the node for nothing.
  for (const int64_t count : {int64_t{100}, int64_t{-1}, int64_t{1} << 32}) {
    const auto reply = peer.Read(3, 0, count, &data);
    EXPECT_EQ(reply.size, 4) << count;
    EXPECT_EQ(data, "abcd");
  }
  // The limit applies to what the node is asked for, not just to what is passed back to the peer.
  EXPECT_EQ(handler_->read_sizes(), (std::vector<int32_t>{4, 4, 4}));
}

TEST_F(IngestForwarding, LengthsTheServerCannotTakeCloseTheConnection) {
  struct Case {
    const char* what;
    std::function<void(IngestPeer&)> send;
  };
  // Returns a second lambda that holds its own copy of length, because it runs later, from the
  // table of cases. It sends the header without a path, so the worker has to refuse on the length
  // alone.
  auto open_with_length = [](uint32_t length) {
    return [length](IngestPeer& p) {
      p.SendOp(IngestOp::kOpen);
      vxa::IngestOpenRequest q{length, 0, 0};
      p.SendRecord(q);
    };
  };
  // Handle 3 was never opened here, but the size is refused before the handle matters, as no node
  // call is made.
  auto write_of = [](int64_t size) {
    return [size](IngestPeer& p) { p.SendIo(IngestOp::kWrite, 3, 0, size); };
  };
  // The values sit at the edges: a path of 4096 is refused while 4095 passes at the end of the
  // test, the cap is passed by one byte, and 0x80000000 is one more than a signed 32-bit size can
  // hold.
  const std::vector<Case> cases = {
      {"open path of 5000", open_with_length(5000)},
      {"open path of -1", open_with_length(0xffffffffu)},
      {"open path of 4096", open_with_length(4096)},
      {"stat path of 5000", [](IngestPeer& p) {
         p.SendOp(IngestOp::kStat);
         p.SendRecord(vxa::IngestPathRequest{5000});
       }},
      {"write above the cap", write_of(128LL * 1024 * 1024 + 1)},
      {"write above 2147483647", write_of(0x80000000LL)},
      {"negative write", write_of(-1)},
      {"request cut short", [](IngestPeer& p) {
         p.SendOp(IngestOp::kRead);
         // Two bytes of a longer header, with the length given because the second byte is zero.
         // The close that follows ends the stream in the middle of the record.
         p.Send("\x03\x00", 2);
         p.Close();
       }},
  };
  for (const auto& c : cases) {
    // A refused request ends its connection, so each case needs a new peer and worker.
    peer_.reset();
    IngestPeer& peer = Peer();
    c.send(peer);
    // In that case the peer has closed its own socket and cannot read from it any more; the Join
    // below is what shows that the worker ended.
    if (std::string(c.what) != "request cut short") {
      EXPECT_TRUE(peer.ClosedByWorker()) << c.what;
    }
    peer.Join();
  }
  // All the cases were turned away before anything was asked of the node.
  EXPECT_TRUE(handler_->methods().empty());

  // The address that opens a connection is held to the same bound.
  for (const int32_t length : {5000, -1}) {
    // Built directly, not through Peer(), whose Init would send a valid address first.
    peer_ = std::make_unique<IngestPeer>();
    peer_->SendLength(length);
    EXPECT_TRUE(peer_->ClosedByWorker()) << length;
  }
  EXPECT_TRUE(Contains(logs_.Messages(google::GLOG_ERROR), "Error in service worker init"));

  // The longest path the buffer holds still goes through.
  peer_.reset();
  // 1 + 4094 = 4095 bytes, one below the refused 4096.
  const std::string longest = "/" + std::string(4094, 'p');
  // ENOENT comes from the node, since the file does not exist and O_CREAT is not set. It proves
  // that the whole path got through.
  EXPECT_EQ(Peer().Open(longest, O_RDONLY, 0).error, ENOENT);
  ASSERT_FALSE(handler_->opens().empty());
  EXPECT_EQ(handler_->opens().back().path, longest);
}

TEST_F(IngestForwarding, APeerThatLeavesEndsItsWorkerAndItsTlsConnection) {
  IngestPeer& peer = Peer();
  // The answer to a first operation guarantees that the server has counted the connection before
  // the count is checked.
  peer.SendPathOp(IngestOp::kUnlink, "/nothing");
  EXPECT_EQ(ErrorReply(), ENOENT);
  EXPECT_EQ(server_->connections_opened(), 1);
  peer.Close();
  peer.Join();
  // The server notices the end of the connection on its own thread, so this waits instead of
  // checking once.
  EXPECT_TRUE(server_->WaitClosed(1));
  EXPECT_TRUE(Contains(logs_.Messages(google::GLOG_INFO), "Service worker exiting..."));
}

TEST_F(IngestForwarding, ANodeWhoseChainDoesNotVerifyFailsTheFirstOperation) {
  // Uses the same handler as the normal server, so an empty methods() shows that no request passed
  // the failed handshake.
  auto rogue = std::make_unique<TlsFileServer>(handler_, TlsFileServer::Cert::kRogue);
  IngestServiceHandler::SetSettings(SettingsFor(rogue->port()));
  IngestPeer& peer = Peer();
  // The worker starts and takes the address as usual; the certificate is rejected when the first
  // operation needs the connection, so the peer gets an ordinary error reply.
  const auto reply = peer.Open("/dest/a", O_RDONLY, 0);
  EXPECT_EQ(reply.handle, -1);
  EXPECT_EQ(reply.error, EIO);
  EXPECT_TRUE(Contains(logs_.Messages(google::GLOG_ERROR), "Connection Error: "));
  EXPECT_TRUE(handler_->methods().empty());
  // rogue is destroyed at the end of this body, before TearDown runs, so the peer and its worker
  // are ended here first.
  peer_.reset();
}

TEST_F(IngestForwarding, ClientSetUpFailuresEndTheWorker) {
  vxa::IngestSettings no_key = SettingsFor(server_->port());
  no_key.key_path = "/nonexistent/agent.pem";
  vxa::IngestSettings no_node = SettingsFor(server_->port());
  {
    // A port nothing listens on: bind one and let it go.
    vxa::IngestSettings any;
    // Port 0 lets the system pick a free port, and getsockname tells which one it was.
    any.port = 0;
    const int fd = IngestServiceHandler::OpenListeningSocket(any);
    ASSERT_GE(fd, 0);
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    no_node.file_server_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  for (const auto& settings : {no_key, no_node}) {
    // Both cases log the same lines, so the first case's must not satisfy the checks of the
    // second.
    logs_.Clear();
    IngestServiceHandler::SetSettings(settings);
    peer_.reset();
    IngestPeer& peer = Peer();
    // Unlike a failed handshake, these failures come before any operation, so the peer gets no
    // reply, just the end of the stream.
    EXPECT_TRUE(peer.ClosedByWorker());
    // The worker has ended after this, so its log lines are complete when they are read.
    peer.Join();
    const auto errors = logs_.Messages(google::GLOG_ERROR);
    EXPECT_TRUE(Contains(errors, "Connection Error: "));
    EXPECT_TRUE(Contains(errors, "Error in service worker init"));
  }
}

}  // namespace

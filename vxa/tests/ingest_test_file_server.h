// Test stand-ins for the ingest server's two peers.
//
// InMemoryFileServer answers FileServer calls from a map of files held in
// memory (handles from 3 up) and records what it was asked. Knobs make the
// next call throw, answer an error status with error_num 0, or answer a read
// with more bytes announced than carried.
//
// TlsFileServer serves one handler through the project's generated
// processor, multiplexed under "FileServer", framed, binary, over TLS on an
// ephemeral port of 127.0.0.1. It presents the fixture's server certificate
// (or the rogue one) and does not ask the client for a certificate.
//
// IngestPeer speaks the redirection library's side of the byte protocol on
// one end of a socket pair whose other end a serviceWorker thread serves.
//
// Header-only, for the ingest tests.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>

#include "FileServer.h"
#include "testing/tls_fixture.h"
#include "vxa/ingest_service_handler.h"
#include "vxa/ingest_wire.h"

namespace ingest_test {

// Together these types put a real ingest worker between two ends that a test controls. IngestPeer
// writes raw request bytes to a socket pair, the worker turns them into Thrift calls over TLS, and
// TlsFileServer hands those to an InMemoryFileServer, whose answers travel back the same way.
// Calls arrive on server threads while the test reads the records, so one mutex guards the files,
// handles and logs, and the knobs are atomics. The handler's methods lock, run Begin for the
// record and the knobs, then fill the response or call Fail. A server must be listening before
// SettingsFor can pass its port on to a worker.
class InMemoryFileServer : public kvsnapshot::FileServerIf {
 public:
  // One open as it reached the node, with the flags after the worker's own changes to them.
  struct OpenSeen {
    std::string path;
    int32_t flags;
    int32_t mode;
  };

  // Puts a file in place or replaces its content without recording a call, so tests can prepare
  // state and still compare methods() exactly.
  void AddFile(const std::string& path, const std::string& content) {
    std::lock_guard<std::mutex> l(mu_);
    files_[path] = content;
  }
  // Looks up by path, so it works whether or not the file is open. When the file is missing,
  // *content keeps its old value.
  bool GetFile(const std::string& path, std::string* content) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return false;
    *content = it->second;
    return true;
  }
  // Returns a copy made under the lock, so the caller can go through it while server threads add
  // more entries.
  std::vector<OpenSeen> opens() {
    std::lock_guard<std::mutex> l(mu_);
    return opens_;
  }
  std::vector<std::string> methods() {
    std::lock_guard<std::mutex> l(mu_);
    return methods_;
  }
  // The sizes asked for, not the sizes returned. They are noted before the knobs apply, so failed
  // reads count as well.
  std::vector<int32_t> read_sizes() {
    std::lock_guard<std::mutex> l(mu_);
    return read_sizes_;
  }

  // Tests set the knobs without taking mu_, and Begin uses them up with exchange, so one setting
  // affects one call.
  std::atomic<bool> throw_next{false};
  // If throw_next is set too, that one wins, and this stays set for the call after it.
  std::atomic<bool> bad_status_next{false};
  // Used up by the next read that finds its handle; a read that fails earlier leaves it set.
  std::atomic<int32_t> read_size_extra{0};

  void statRegularFile(kvsnapshot::StatRegularFileResponse& r,
                       const kvsnapshot::StatRegularFileRequest& q) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Begin("statRegularFile", &r)) return;
    FillStat(q.abs_path, &r);
  }
  // A handle leads to a path and the path to a file, so after an unlink an open handle gives
  // ENOENT here, not EBADF.
  void fstatRegularFile(kvsnapshot::StatRegularFileResponse& r,
                        const kvsnapshot::FstatRegularFileRequest& q) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Begin("fstatRegularFile", &r)) return;
    auto h = handles_.find(q.handle);
    if (h == handles_.end()) return Fail(EBADF, &r);
    FillStat(h->second, &r);
  }
  void statFilesystem(kvsnapshot::StatFilesystemResponse& r,
                      const kvsnapshot::StatFilesystemRequest& q) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Begin("statFilesystem", &r)) return;
    if (files_.count(q.abs_path) == 0) return Fail(ENOENT, &r);
    FillStatfs(&r);
  }
  void fstatFilesystem(kvsnapshot::StatFilesystemResponse& r,
                       const kvsnapshot::FstatFilesystemRequest& q) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Begin("fstatFilesystem", &r)) return;
    if (handles_.count(q.handle) == 0) return Fail(EBADF, &r);
    FillStatfs(&r);
  }
  void openRegularFile(kvsnapshot::OpenRegularFileResponse& r,
                       const kvsnapshot::OpenRegularFileRequest& q) override {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before Begin and the checks, so a test can see the path and flags of an open that
    // failed.
    opens_.push_back({q.abs_path, q.flags, q.mode});
    if (Begin("openRegularFile", &r)) return;
    // Stands as the handle in the failure answers below, and is replaced when the open succeeds.
    r.handle = -1;
    const bool exists = files_.count(q.abs_path) != 0;
    // 0x40 is O_CREAT on Linux: without it a missing file is an error.
    if (!exists && (q.flags & 0x40) == 0) return Fail(ENOENT, &r);
    // 0xc0 is O_CREAT together with O_EXCL, and both bits must be set for an existing file to be
    // refused. O_TRUNC is not acted on here.
    if (exists && (q.flags & 0xc0) == 0xc0) return Fail(EEXIST, &r);
    // Creates an empty entry when the path is new and leaves the content of an existing file as it
    // is.
    files_[q.abs_path];
    // Numbers are not reused, even after a close, so a stale handle cannot come to mean another
    // file.
    r.handle = next_handle_++;
    handles_[r.handle] = q.abs_path;
  }
  void writeRegularFile(kvsnapshot::WriteRegularFileResponse& r,
                        const kvsnapshot::WriteRegularFileRequest& q) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Begin("writeRegularFile", &r)) return;
    auto h = handles_.find(q.handle);
    if (h == handles_.end()) return Fail(EBADF, &r);
    std::string& f = files_[h->second];
    // The file must reach at least this far: 5 bytes at offset 6 give 11. A write past the end,
    // say 5 bytes at offset 8 of a 3-byte file, first grows it to 13 with zero bytes, which fills
    // the gap from 3 to 7.
    const size_t end = static_cast<size_t>(q.offset) + q.data.size();
    if (f.size() < end) f.resize(end);
    f.replace(static_cast<size_t>(q.offset), q.data.size(), q.data);
    r.size = static_cast<int32_t>(q.data.size());
  }
  void readRegularFile(kvsnapshot::ReadRegularFileResponse& r,
                       const kvsnapshot::ReadRegularFileRequest& q) override {
    std::lock_guard<std::mutex> l(mu_);
    read_sizes_.push_back(q.size);
    if (Begin("readRegularFile", &r)) return;
    auto h = handles_.find(q.handle);
    if (h == handles_.end()) return Fail(EBADF, &r);
    const std::string& f = files_[h->second];
    // substr throws when the offset lies past the end, so such a read is answered with no data. A
    // size that runs past the end is cut: 100 bytes from offset 2 of 11 give 9.
    if (static_cast<size_t>(q.offset) < f.size()) {
      r.data = f.substr(static_cast<size_t>(q.offset), static_cast<size_t>(q.size));
    }
    // With the knob at 5, a read of 4 bytes announces 9. The exchange sets it back to 0, so the
    // next read is honest again.
    r.size = static_cast<int32_t>(r.data.size()) + read_size_extra.exchange(0);
  }
  void ftruncateRegularFile(kvsnapshot::TruncateRegularFileResponse& r,
                            const kvsnapshot::FtruncateRegularFileRequest& q) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Begin("ftruncateRegularFile", &r)) return;
    auto h = handles_.find(q.handle);
    if (h == handles_.end()) return Fail(EBADF, &r);
    // Cuts the file, or extends it with zero bytes when the length is larger.
    files_[h->second].resize(static_cast<size_t>(q.length));
  }
  void closeRegularFile(kvsnapshot::CloseRegularFileResponse& r,
                        const kvsnapshot::CloseRegularFileRequest& q) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Begin("closeRegularFile", &r)) return;
    // Removes the handle alone; the file stays, and other handles on the same path stay valid.
    if (handles_.erase(q.handle) == 0) return Fail(EBADF, &r);
  }
  void unlinkRegularFile(kvsnapshot::UnlinkRegularFileResponse& r,
                         const kvsnapshot::UnlinkRegularFileRequest& q) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Begin("unlinkRegularFile", &r)) return;
    // Handles on the path are kept, so a later write through one would create the file again.
    if (files_.erase(q.abs_path) == 0) return Fail(ENOENT, &r);
  }

 private:
  // Records the call and applies the knobs; true when the answer is final.
  template <typename Response>
  bool Begin(const char* method, Response* r) {
    // Noted first, so calls that fail through a knob are in the list too.
    methods_.push_back(method);
    // Thrift's processor catches this and answers the client with an exception, so the connection
    // survives. The caller's lock_guard releases mu_ on the way out.
    if (throw_next.exchange(false)) throw std::runtime_error("FileServer failure");
    // Returns before the caller touches any file or handle, so a call failed this way changes no
    // stored file.
    if (bad_status_next.exchange(false)) {
      r->status.__set_code(common::StatusCode::ERROR);
      r->status.__set_message("node failure");
      r->error_num = 0;
      return true;
    }
    // Success is filled in ahead of time: a method that goes well sets its own fields alone, and
    // Fail overwrites the status when a later check finds a problem.
    r->status.__set_code(common::StatusCode::OK);
    r->error_num = 0;
    return false;
  }
  // Works for any of the response types, as they all have status and error_num. It replaces the OK
  // that Begin has set, so it has to come after Begin.
  template <typename Response>
  void Fail(int err, Response* r) {
    r->status.__set_code(common::StatusCode::ERROR);
    r->status.__set_message(std::strerror(err));
    r->error_num = static_cast<int16_t>(err);
  }
  // Expects mu_ to be held by the caller. The size and the block count come from the file; the
  // other values are fixed so that the tests can look for them at known offsets.
  void FillStat(const std::string& path, kvsnapshot::StatRegularFileResponse* r) {
    auto f = files_.find(path);
    if (f == files_.end()) return Fail(ENOENT, r);
    r->device_id = 2049;
    r->inode_num = 1234;
    r->mode = 0100644;
    r->num_links = 1;
    r->user_id = 1000;
    r->group_id = 1001;
    r->special_device_id = 7;
    r->size = static_cast<int64_t>(f->second.size());
    r->block_size = 4096;
    // Rounds up to blocks of 512 bytes: 11 bytes give 522 / 512 = 1, 513 give 2, and an empty file
    // gives 0.
    r->num_blocks = (r->size + 511) / 512;
    r->last_access_time = 1700000001;
    r->last_mod_time = 1700000002;
    r->last_status_change_time = 1700000003;
  }
  void FillStatfs(kvsnapshot::StatFilesystemResponse* r) {
    r->fs_type = 0xef53;
    r->transfer_block_size = 4096;
    // Needs more than 32 bits, so a test can tell whether the whole 64-bit value gets through.
    r->total_data_blocks = 1LL << 32;
    r->free_data_blocks = 1000;
    r->avail_data_blocks = 900;
    r->total_inodes = 65536;
    r->free_inodes = 60000;
    r->filesystem_id_0 = 11;
    r->filesystem_id_1 = 22;
    r->max_namelen = 255;
    r->frag_size = 4096;
    r->mount_flags = 0x20;
  }

  // Not recursive: the public methods take it, and Begin, Fail, FillStat and FillStatfs run with
  // it held and must not lock it again.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  // Open handles and the path each was opened with. Several handles may name the same path.
  std::map<int32_t, std::string> handles_;
  int32_t next_handle_ = 3;
  std::vector<OpenSeen> opens_;
  std::vector<std::string> methods_;
  std::vector<int32_t> read_sizes_;
};

// The constructor returns once the server is listening, so port() can be used at once. Destruction
// stops it and waits for its thread.
class TlsFileServer {
 public:
  // Which of the fixture's key and certificate pairs to present; kRogue is for tests in which the
  // client must reject the server.
  enum class Cert { kTrusted, kRogue };

  // max_frame_size: the largest request frame taken (Thrift's default:
  // about 16 MB).
  explicit TlsFileServer(
      std::shared_ptr<kvsnapshot::FileServerIf> handler, Cert cert = Cert::kTrusted,
      int max_frame_size = apache::thrift::TConfiguration::DEFAULT_MAX_FRAME_SIZE) {
    using namespace apache::thrift;
    ::signal(SIGPIPE, SIG_IGN);
    const testing_kit::TlsFiles& tls = testing_kit::TlsFixture();
    // Checked before any thread exists, so throwing here leaves nothing to stop.
    if (!tls.ok) throw std::runtime_error("TLS fixture: " + tls.error);
    factory_ = std::make_shared<transport::TSSLSocketFactory>(transport::TLSv1_2);
    // Makes the sockets from this factory take the server's side of the TLS handshake.
    factory_->server(true);
    factory_->authenticate(false);
    const bool rogue = cert == Cert::kRogue;
    // The certificate and the key below are chosen by the same flag, because they have to belong
    // together.
    factory_->loadCertificate((rogue ? tls.rogue_server_cert : tls.server_cert).c_str());
    factory_->loadPrivateKey((rogue ? tls.rogue_server_key : tls.server_key).c_str());
    // Port 0 asks the system for a free port, which lets several servers run at once.
    socket_ = std::make_shared<transport::TSSLServerSocket>("127.0.0.1", 0, factory_);
    auto multiplexed = std::make_shared<TMultiplexedProcessor>();
    // The name is part of each multiplexed call, so the client has to use exactly this one.
    multiplexed->registerProcessor("FileServer",
                                   std::make_shared<kvsnapshot::FileServerProcessor>(handler));
    server_ = std::make_shared<server::TThreadedServer>(
        multiplexed, socket_, std::make_shared<FramedFactory>(max_frame_size),
        std::make_shared<protocol::TBinaryProtocolFactory>());
    // Attached before the thread starts, or the server could begin to listen without anyone being
    // told.
    events_ = std::make_shared<Events>();
    server_->setServerEventHandler(events_);
    std::future<void> ready = events_->listening.get_future();
    // An exception leaving a thread function would end the whole test process. It is dropped here,
    // and a server that fails before it listens shows up as the time-out below.
    thread_ = std::thread([this] {
      try {
        server_->serve();
      } catch (...) {
      }
    });
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The destructor does not run for an object whose constructor throws, and destroying a
      // thread that is still joinable ends the process, so it is stopped by hand.
      Stop();
      throw std::runtime_error("test FileServer did not start listening");
    }
  }
  ~TlsFileServer() { Stop(); }
  // The thread holds a pointer to this object, so it must not be copied.
  TlsFileServer(const TlsFileServer&) = delete;
  TlsFileServer& operator=(const TlsFileServer&) = delete;

  // The port the system chose, known once the socket is listening, which the constructor has
  // waited for.
  int port() const { return socket_->getPort(); }
  int connections_opened() const { return events_->opened.load(); }
  int connections_closed() const { return events_->closed.load(); }

  // Waits until `n` connections have ended; false after the time-out.
  bool WaitClosed(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // A fixed end point on the steady clock, so neither the sleeps nor a change of the wall clock
    // stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // More than n closed connections also count as success.
    while (connections_closed() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void Stop() {
    // After the first join the thread is no longer joinable, so a second call, such as the
    // destructor's after an explicit Stop(), does nothing.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

 private:
  // Framed transports that take frames up to max bytes. Thrift counts the
  // bytes a transport reads against its message limit over the whole
  // connection; that limit is only lifted with the frame's.
  class FramedFactory : public apache::thrift::transport::TTransportFactory {
   public:
    // The first argument of the configuration is the message limit and the second the frame limit.
    // At the default frame size the default message limit stays; with anything larger it rises to
    // the largest int, so that many big frames can pass on one connection.
    explicit FramedFactory(int max)
        : config_(std::make_shared<apache::thrift::TConfiguration>(
              max > kDefaultFrame ? std::numeric_limits<int>::max() : kDefaultMessage, max)) {}
    // Wraps each connection in its own framed transport, while all of them share one
    // configuration.
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> trans) override {
      return std::make_shared<apache::thrift::transport::TFramedTransport>(trans, config_);
    }

   private:
    static constexpr int kDefaultMessage = apache::thrift::TConfiguration::DEFAULT_MAX_MESSAGE_SIZE;
    static constexpr int kDefaultFrame = apache::thrift::TConfiguration::DEFAULT_MAX_FRAME_SIZE;
    std::shared_ptr<apache::thrift::TConfiguration> config_;
  };

  // Turns the server's callbacks into things a test can wait for or count.
  struct Events : public apache::thrift::server::TServerEventHandler {
    // Thrift calls this after the socket has begun to listen. A promise can be set once, so one
    // object fits one run of serve().
    void preServe() override { listening.set_value(); }
    void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol>,
                        std::shared_ptr<apache::thrift::protocol::TProtocol>) override {
      ++opened;
      // No state is kept for a connection, so there is nothing for deleteContext to free.
      return nullptr;
    }
    void deleteContext(void*, std::shared_ptr<apache::thrift::protocol::TProtocol>,
                       std::shared_ptr<apache::thrift::protocol::TProtocol>) override {
      ++closed;
    }
    std::promise<void> listening;
    // Each connection has a thread of its own in this server, so the counters are atomics.
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
  };

  std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory_;
  std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
  std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
  std::shared_ptr<Events> events_;
  std::thread thread_;
};

// The library's end of one connection, served by a serviceWorker thread.
class IngestPeer {
 public:
  IngestPeer() {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    // The peer keeps this end; the other is handed to the worker and is not closed anywhere in
    // this class.
    fd_ = fds[0];
    // Ten seconds at most for each receive, so a missing reply fails the test instead of hanging
    // it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // The descriptor is captured by value because fds is gone once the constructor returns.
    worker_ = std::thread([fd = fds[1]] {
      vxa::IngestServiceHandler::serviceWorker(vxa::IngestServiceHandler::EncodeSocket(fd));
    });
  }
  ~IngestPeer() {
    // Closing comes first: a worker waiting for the next code ends when the stream does, and
    // joining before that would wait for ever.
    Close();
    if (worker_.joinable()) worker_.join();
  }
  IngestPeer(const IngestPeer&) = delete;
  IngestPeer& operator=(const IngestPeer&) = delete;

  // Ends the library's side; the worker then sees its stream end.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so a second Close() cannot hit a descriptor that has since been
    // given to something else.
    fd_ = -1;
  }
  // Waits for the worker to end.
  void Join() {
    // Without a Close() before it, this returns only if the worker ends by itself, which some
    // tests use as their check.
    if (worker_.joinable()) worker_.join();
  }

  void Send(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    // A stream socket may take just part of the data, so the loop goes on from where the last send
    // stopped.
    while (len > 0) {
      // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising
      // SIGPIPE.
      const ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send to the ingest worker failed");
      p += n;
      len -= static_cast<size_t>(n);
    }
  }
  void Send(const std::string& s) { Send(s.data(), s.size()); }
  template <typename T>
  void SendRecord(const T& record) {
    // Sends the struct as it lies in memory, padding included, so callers clear records that may
    // have gaps.
    Send(&record, sizeof(record));
  }
  void SendOp(vxa::IngestOp op) {
    const uint8_t code = static_cast<uint8_t>(op);
    Send(&code, 1);
  }
  // The length is signed, so tests can announce -1, which goes out as four bytes of 0xff.
  void SendLength(int32_t length) { SendRecord(length); }

  // Exactly n bytes, or throws (time-out or end of stream).
  std::string Recv(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, &out[got], n - got, 0);
      // 0 means that the worker closed the stream; a negative value is an error, most often the
      // receive time-out. The count in the message shows how far the reply got.
      if (r <= 0) throw std::runtime_error("reply ended after " + std::to_string(got) + " bytes");
      got += static_cast<size_t>(r);
    }
    return out;
  }
  template <typename T>
  T RecvRecord() {
    const std::string bytes = Recv(sizeof(T));
    T record;
    // Copied because the string's bytes need not be aligned for T.
    std::memcpy(&record, bytes.data(), sizeof(T));
    return record;
  }
  // True when the worker closed the connection in time: end of stream, or
  // a reset when it left bytes of ours unread.
  bool ClosedByWorker() {
    char c;
    const ssize_t r = ::recv(fd_, &c, 1, 0);
    // Any byte that arrives instead gives false and is consumed, so replies have to be read before
    // this is called. A time-out gives false too.
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  // Bytes available now, without waiting.
  size_t Pending() {
    char buf[256];
    // MSG_PEEK leaves the bytes in place for the next Recv. The result is at most 256, and it is 0
    // both for a quiet stream and for one that has ended.
    const ssize_t r = ::recv(fd_, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }

  void Init(const std::string& address) {
    // The first thing a worker reads is this length and then the address. No reply is read for it.
    SendLength(static_cast<int32_t>(address.size()));
    Send(address);
  }
  vxa::IngestOpenReply Open(const std::string& path, int32_t flags, int32_t mode) {
    SendOp(vxa::IngestOp::kOpen);
    vxa::IngestOpenRequest q;
    std::memset(&q, 0, sizeof(q));
    // The length of the path without a terminating zero, which is not sent either.
    q.path_length = static_cast<uint32_t>(path.size());
    q.flags = flags;
    q.mode = mode;
    SendRecord(q);
    Send(path);
    return RecvRecord<vxa::IngestOpenReply>();
  }
  vxa::IngestIoReply Write(int32_t handle, int64_t offset, const std::string& data) {
    // The announced size is the real one here. Tests that need a false size call SendIo directly.
    SendIo(vxa::IngestOp::kWrite, handle, offset, static_cast<int64_t>(data.size()));
    Send(data);
    return RecvRecord<vxa::IngestIoReply>();
  }
  vxa::IngestIoReply Read(int32_t handle, int64_t offset, int64_t count, std::string* data) {
    SendIo(vxa::IngestOp::kRead, handle, offset, count);
    const auto reply = RecvRecord<vxa::IngestIoReply>();
    // Emptied first, so a failed read cannot pass with the data of an earlier one.
    data->clear();
    // Data follow a positive size alone: 0 is the end of the file and -1 a failure, and waiting
    // for bytes in either case would run into the time-out.
    if (reply.size > 0) *data = Recv(static_cast<size_t>(reply.size));
    return reply;
  }
  // Sends the header alone, for reads and writes alike. After a write header the caller owes size
  // bytes of data, unless the worker is expected to refuse it.
  void SendIo(vxa::IngestOp op, int32_t handle, int64_t offset, int64_t size) {
    SendOp(op);
    vxa::IngestIoRequest q;
    std::memset(&q, 0, sizeof(q));
    q.handle = handle;
    q.offset = offset;
    q.size = size;
    SendRecord(q);
  }
  void SendHandleOp(vxa::IngestOp op, int32_t handle) {
    SendOp(op);
    vxa::IngestHandleRequest q{handle};
    SendRecord(q);
  }
  // Sends the code, the length and the path, and leaves the reply to the caller, because its size
  // depends on the operation.
  void SendPathOp(vxa::IngestOp op, const std::string& path) {
    SendOp(op);
    vxa::IngestPathRequest q{static_cast<uint32_t>(path.size())};
    SendRecord(q);
    Send(path);
  }

 private:
  // -1 once closed.
  int fd_ = -1;
  std::thread worker_;
};

// Settings that reach `server` with the fixture's trust file and client key.
inline vxa::IngestSettings SettingsFor(int file_server_port) {
  const testing_kit::TlsFiles& tls = testing_kit::TlsFixture();
  // Fields that are not set below, such as the read limit, keep their defaults; a test that needs
  // another value changes its copy.
  vxa::IngestSettings s;
  s.certs_path = tls.ca_cert;
  s.key_path = tls.client_key;
  s.file_server_port = file_server_port;
  return s;
}

}  // namespace ingest_test

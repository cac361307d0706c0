#include "vxa/ingest_service_handler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <thrift/Thrift.h>
#include <thrift/transport/TSSLSocket.h>

#include "file_service_constants.h"
#include "utils/log.h"
#include "utils/thrift/client.h"
#include "utils/thrift/transport.h"

namespace vxa {

namespace {

using kvsnapshot::FileServerClient;

std::mutex g_settings_mu;

IngestSettings& SettingsLocked() {
  static IngestSettings* settings = new IngestSettings();
  return *settings;
}

// 0, or the errno of the failure; ECONNRESET for a stream that ended before
// len bytes arrived.
int RecvAll(int sock, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = ::recv(sock, p, len, 0);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return ECONNRESET;
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

int SendAll(int sock, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    const ssize_t n = ::send(sock, p, len, MSG_NOSIGNAL);
    if (n >= 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

// A record with every byte zero, padding included.
template <typename T>
void Zero(T* record) {
  std::memset(record, 0, sizeof(T));
}

// Reads one fixed request header; false (logged) when the stream failed.
template <typename T>
bool RecvHeader(int sock, T* header) {
  Zero(header);
  const int err = RecvAll(sock, header, sizeof(T));
  if (err != 0) {
    CLOG(ERROR) << "Receive error: " << err;
    return false;
  }
  return true;
}

// Reads length bytes of text into a buffer of kMaxPathLength + 1 bytes and
// takes them as a NUL-terminated text. False (logged) for a length the
// buffer cannot hold or a failed receive.
bool RecvText(int sock, int32_t length, const char* what, std::string* out) {
  if (length < 0 || length > IngestServiceHandler::kMaxPathLength) {
    CLOG(ERROR) << "Refusing " << what << " of " << length << " bytes (at most "
                << IngestServiceHandler::kMaxPathLength << ")";
    return false;
  }
  char buf[IngestServiceHandler::kMaxPathLength + 1];
  const int err = RecvAll(sock, buf, static_cast<size_t>(length));
  if (err != 0) {
    CLOG(ERROR) << "Receive error: " << err;
    return false;
  }
  buf[length] = '\0';
  out->assign(buf);
  return true;
}

// Sends one reply (and what follows it); 0, or -1 (logged).
int SendReply(int sock, const void* reply, size_t len) {
  const int err = SendAll(sock, reply, len);
  if (err != 0) {
    CLOG(ERROR) << "Send error: " << err;
    return -1;
  }
  return 0;
}

// Makes one FileServer call; false (logged) when it threw.
template <typename Fn>
bool CallFileServer(const IngestServiceHandler::ClientPtr& client, Fn&& fn) {
  try {
    if (client == nullptr) {
      throw apache::thrift::TException("No FileServer connection");
    }
    fn(*client);
    return true;
  } catch (const apache::thrift::TException& e) {
    CLOG(ERROR) << "Connection Error: " << e.what();
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Connection Error: " << e.what();
  }
  return false;
}

bool StatusFailed(const common::Status& status) { return static_cast<int32_t>(status.code) != 0; }

// The error a reply carries: the response's error_num, or EIO when its
// status is not OK but error_num claims success.
template <typename Response>
int32_t ReplyError(const char* word, const Response& response) {
  if (StatusFailed(response.status)) {
    CLOG(ERROR) << "Error in FileService " << word << ": "
                << static_cast<int32_t>(response.status.code);
  }
  if (response.error_num != 0) return response.error_num;
  return StatusFailed(response.status) ? EIO : 0;
}

// Whether the reply's error was put in place of a success the response
// claimed (then sizes are reported as -1 too).
template <typename Response>
bool ErrorReplacedSuccess(const Response& response) {
  return response.error_num == 0 && StatusFailed(response.status);
}

// Keeps the TLS socket factory alive as long as the client that uses its
// context.
struct FileServerConnection {
  std::shared_ptr<utils::thrift::TSSLSocketFactoryWithECDHE> factory;
  std::shared_ptr<FileServerClient> client;
};

void RunWorker(int sock) {
  IngestServiceHandler::ClientPtr client;
  if (IngestServiceHandler::process_init(sock, &client) == -1) {
    CLOG(ERROR) << "Error in service worker init";
    return;
  }
  for (;;) {
    uint8_t op = 0;
    if (RecvAll(sock, &op, 1) != 0) break;
    if (IngestServiceHandler::Dispatch(op, sock, client) == IngestServiceHandler::kCloseConnection) {
      break;
    }
  }
  CLOG(INFO) << "Service worker exiting...";
}

// The uid of the TCP socket local_address = peer, rem_address = self in a
// /proc/net/tcp table (the peer's end of this connection, in this network
// namespace).
bool UidFromTcpTable(const std::string& table, const sockaddr_in& peer, const sockaddr_in& self,
                     uid_t* uid) {
  char local[32];
  char remote[32];
  std::snprintf(local, sizeof(local), "%08X:%04X", static_cast<unsigned>(peer.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(peer.sin_port)));
  std::snprintf(remote, sizeof(remote), "%08X:%04X", static_cast<unsigned>(self.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(self.sin_port)));
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    char slot[16], l[64], r[64], state[8], queues[40], timer[40], retransmits[16];
    unsigned long owner = 0;
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", slot, l, r, state,
                    queues, timer, retransmits, &owner) != 8) {
      continue;
    }
    if (std::strcmp(l, local) == 0 && std::strcmp(r, remote) == 0) {
      *uid = static_cast<uid_t>(owner);
      return true;
    }
  }
  return false;
}

}  // namespace

bool IngestServiceHandler::PeerUid(int sock, uid_t* uid) {
  sockaddr_storage self;
  socklen_t self_len = sizeof(self);
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) return false;
  if (self.ss_family == AF_UNIX) {
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *uid = cred.uid;
    return true;
  }
  if (self.ss_family != AF_INET) return false;
  sockaddr_in peer;
  socklen_t peer_len = sizeof(peer);
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      peer.sin_family != AF_INET) {
    return false;
  }
  return UidFromTcpTable("/proc/net/tcp", peer, *reinterpret_cast<const sockaddr_in*>(&self),
                         uid);
}

bool IngestServiceHandler::PeerAllowed(int sock) {
  uid_t uid = 0;
  if (!PeerUid(sock, &uid)) {
    CLOG(WARNING) << "Closing inject connection: the peer's user cannot be found";
    return false;
  }
  const IngestSettings settings = GetSettings();
  if (std::find(settings.allowed_peer_uids.begin(), settings.allowed_peer_uids.end(), uid) ==
      settings.allowed_peer_uids.end()) {
    CLOG(WARNING) << "Closing inject connection from uid " << uid << ": not an allowed user";
    return false;
  }
  return true;
}

void IngestServiceHandler::Start() {
  CLOG(ERROR) << "Inject service is not supported on this platform";
}

IngestSettings IngestServiceHandler::GetSettings() {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  return SettingsLocked();
}

void IngestServiceHandler::SetSettings(const IngestSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  SettingsLocked() = settings;
}

void* IngestServiceHandler::serve(void* /*unused*/) {
  const int fd = OpenListeningSocket(GetSettings());
  if (fd < 0) return nullptr;
  AcceptLoop(fd);
  ::close(fd);
  return nullptr;
}

int IngestServiceHandler::OpenListeningSocket(const IngestSettings& settings) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    CLOG(ERROR) << "Error in creating socket: " << errno;
    return -1;
  }
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(settings.port));
  int err = 0;
  if (settings.port < 0 || settings.port > 65535 ||
      ::inet_pton(AF_INET, settings.listen_address.c_str(), &addr.sin_addr) != 1) {
    err = EINVAL;
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    err = errno;
  }
  if (err != 0) {
    CLOG(ERROR) << "Error in binding to port(" << settings.port << "): " << err;
    ::close(fd);
    return -1;
  }
  if (::listen(fd, settings.backlog) != 0) {
    CLOG(ERROR) << "Listening failed: " << errno;
    ::close(fd);
    return -1;
  }
  CLOG(INFO) << "Main inject server listening...";
  return fd;
}

void IngestServiceHandler::AcceptLoop(int listen_fd) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      CLOG(ERROR) << "Accept failed: " << err;
      // The listening socket itself is gone: no later accept can succeed.
      if (err == EBADF || err == EINVAL || err == ENOTSOCK) return;
      continue;
    }
    // A read's reply goes out as a header and then its data: without
    // TCP_NODELAY each small read would wait for the peer's delayed ack.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::cout << "Got a new connection... " << std::endl;
    try {
      std::thread(serviceWorker, EncodeSocket(fd)).detach();
    } catch (const std::system_error& e) {
      CLOG(ERROR) << "Cannot start a service worker: " << e.what();
      ::close(fd);
    }
  }
}

void* IngestServiceHandler::EncodeSocket(int fd) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}

void* IngestServiceHandler::serviceWorker(void* arg) {
  const int sock = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  std::cout << "Service worker starting..." << std::endl;
  try {
    if (PeerAllowed(sock)) RunWorker(sock);
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Service worker failed: " << e.what();
  } catch (...) {
    CLOG(ERROR) << "Service worker failed with an unknown exception";
  }
  ::close(sock);
  return nullptr;
}

int IngestServiceHandler::process_init(int sock, ClientPtr* client) {
  int32_t length = 0;
  const int err = RecvAll(sock, &length, sizeof(length));
  if (err != 0) {
    CLOG(ERROR) << "Receive error: " << err;
    return -1;
  }
  std::string address;
  if (!RecvText(sock, length, "a node address", &address)) return -1;
  CLOG(INFO) << "Connection to: " << address;

  const IngestSettings settings = GetSettings();
  try {
    auto connection = std::make_shared<FileServerConnection>();
    connection->factory = std::make_shared<utils::thrift::TSSLSocketFactoryWithECDHE>(
        apache::thrift::transport::SSLTLS, /*quiet_shutdown=*/false);
    utils::thrift::LoadTrustedCertificatesFile(connection->factory.get(), "Trusted certificates ",
                                               settings.certs_path, nullptr);
    utils::thrift::LoadPrivateKeyFile(connection->factory.get(), "Private key ", settings.key_path);
    connection->factory->access(std::make_shared<IgnoreCommonNameAccessManager>());
    connection->factory->authenticate(false);
    std::shared_ptr<apache::thrift::transport::TTransport> transport =
        std::make_shared<utils::thrift::FramedTransport>(
            connection->factory->createSocket(address, settings.file_server_port));
    transport->open();
    connection->client = std::make_shared<FileServerClient>(utils::thrift::NewMultiplexedProtocol(
        transport, kvsnapshot::g_file_service_constants.SERVICE_NAME));
    *client = ClientPtr(connection, connection->client.get());
  } catch (const apache::thrift::TException& e) {
    CLOG(ERROR) << "Connection Error: " << e.what();
    return -1;
  }
  return 0;
}

int IngestServiceHandler::process_open(int sock, ClientPtr client) {
  IngestOpenRequest header;
  if (!RecvHeader(sock, &header)) return kCloseConnection;
  std::string path;
  if (!RecvText(sock, static_cast<int32_t>(header.path_length), "a path", &path)) {
    return kCloseConnection;
  }
  kvsnapshot::OpenRegularFileRequest request;
  request.__set_abs_path(path);
  request.__set_flags(TranslateOpenFlags(header.flags));
  request.__set_mode(header.mode);
  kvsnapshot::OpenRegularFileResponse response;
  const bool called = CallFileServer(
      client, [&](FileServerClient& c) { c.openRegularFile(response, request); });

  IngestOpenReply reply;
  Zero(&reply);
  reply.handle = called ? response.handle : -1;
  reply.error = called ? ReplyError("Open", response) : EIO;
  if ((header.flags & O_TRUNC) != 0 && reply.error == 0) {
    // The node's open has no truncation of its own: empty the file through
    // the handle, and fail the open (handle closed) when that fails.
    kvsnapshot::FtruncateRegularFileRequest truncate;
    truncate.__set_handle(reply.handle);
    truncate.__set_length(0);
    kvsnapshot::TruncateRegularFileResponse truncated;
    const bool truncate_called = CallFileServer(
        client, [&](FileServerClient& c) { c.ftruncateRegularFile(truncated, truncate); });
    const int32_t error = truncate_called ? ReplyError("Ftruncate", truncated) : EIO;
    if (error != 0) {
      kvsnapshot::CloseRegularFileRequest close_request;
      close_request.__set_handle(reply.handle);
      kvsnapshot::CloseRegularFileResponse closed;
      CallFileServer(client,
                     [&](FileServerClient& c) { c.closeRegularFile(closed, close_request); });
      reply.handle = -1;
      reply.error = error;
    }
  }
  if (SendReply(sock, &reply, sizeof(reply)) != 0) return -1;
  CLOG(INFO) << "open(" << path << "," << std::hex << header.flags << "," << std::oct
             << header.mode << std::dec << ")=" << reply.handle << "," << reply.error;
  return called ? 0 : -1;
}

int IngestServiceHandler::process_close(int sock, ClientPtr client) {
  IngestHandleRequest header;
  if (!RecvHeader(sock, &header)) return kCloseConnection;
  kvsnapshot::CloseRegularFileRequest request;
  request.__set_handle(header.handle);
  kvsnapshot::CloseRegularFileResponse response;
  const bool called = CallFileServer(
      client, [&](FileServerClient& c) { c.closeRegularFile(response, request); });

  IngestErrorReply reply;
  Zero(&reply);
  reply.error = called ? ReplyError("Close", response) : EIO;
  if (SendReply(sock, &reply, sizeof(reply)) != 0) return -1;
  CLOG(INFO) << "close(" << header.handle << ")=" << reply.error;
  return called ? 0 : -1;
}

int IngestServiceHandler::process_fstat(int sock, ClientPtr client) {
  IngestHandleRequest header;
  if (!RecvHeader(sock, &header)) return kCloseConnection;
  kvsnapshot::FstatRegularFileRequest request;
  request.__set_handle(header.handle);
  kvsnapshot::StatRegularFileResponse response;
  const bool called = CallFileServer(
      client, [&](FileServerClient& c) { c.fstatRegularFile(response, request); });

  StatResp reply;
  Zero(&reply);
  if (called) {
    init_stat_resp(&reply, response);
    reply.error_num = ReplyError("Fstat", response);
  } else {
    reply.error_num = EIO;
  }
  if (SendReply(sock, &reply, sizeof(reply)) != 0) return -1;
  CLOG(INFO) << "fstat(" << header.handle << ")=" << reply.size;
  return called ? 0 : -1;
}

int IngestServiceHandler::process_fstatfs(int sock, ClientPtr client) {
  IngestHandleRequest header;
  if (!RecvHeader(sock, &header)) return kCloseConnection;
  kvsnapshot::FstatFilesystemRequest request;
  request.__set_handle(header.handle);
  kvsnapshot::StatFilesystemResponse response;
  const bool called = CallFileServer(
      client, [&](FileServerClient& c) { c.fstatFilesystem(response, request); });

  StatfsResp reply;
  Zero(&reply);
  if (called) {
    init_stat_fs_resp(&reply, response);
    reply.error_num = ReplyError("Fstatfs", response);
  } else {
    reply.error_num = EIO;
  }
  if (SendReply(sock, &reply, sizeof(reply)) != 0) return -1;
  CLOG(INFO) << "fstatfs(" << header.handle << ")=" << reply.transfer_block_size;
  return called ? 0 : -1;
}

int IngestServiceHandler::process_ftruncate(int sock, ClientPtr client) {
  IngestFtruncateRequest header;
  if (!RecvHeader(sock, &header)) return kCloseConnection;
  kvsnapshot::FtruncateRegularFileRequest request;
  request.__set_handle(header.handle);
  request.__set_length(header.length);
  kvsnapshot::TruncateRegularFileResponse response;
  const bool called = CallFileServer(
      client, [&](FileServerClient& c) { c.ftruncateRegularFile(response, request); });

  IngestErrorReply reply;
  Zero(&reply);
  reply.error = called ? ReplyError("Ftruncate", response) : EIO;
  if (SendReply(sock, &reply, sizeof(reply)) != 0) return -1;
  CLOG(INFO) << "ftruncate(" << header.handle << "," << std::hex << header.length << std::dec
             << ")=" << reply.error;
  return called ? 0 : -1;
}

int IngestServiceHandler::process_read(int sock, ClientPtr client) {
  IngestIoRequest header;
  if (!RecvHeader(sock, &header)) return kCloseConnection;
  // A count the request cannot carry, or above the limit, asks for a
  // shorter read, which the caller must be ready for anyway.
  const int64_t limit =
      std::min<int64_t>(GetSettings().max_read_size, std::numeric_limits<int32_t>::max());
  const int64_t wanted = (header.size < 0 || header.size > limit) ? limit : header.size;
  kvsnapshot::ReadRegularFileRequest request;
  request.__set_handle(header.handle);
  request.__set_offset(header.offset);
  request.__set_size(static_cast<int32_t>(wanted));
  kvsnapshot::ReadRegularFileResponse response;
  const bool called = CallFileServer(
      client, [&](FileServerClient& c) { c.readRegularFile(response, request); });

  IngestIoReply reply;
  Zero(&reply);
  if (called) {
    reply.error = ReplyError("Read", response);
    reply.size = ErrorReplacedSuccess(response) ? -1 : response.size;
    if (reply.size > wanted || reply.size > static_cast<int64_t>(response.data.size())) {
      CLOG(ERROR) << "FileService Read answered " << reply.size << " bytes with "
                  << response.data.size() << " bytes of data for " << wanted << " asked";
      reply.error = EIO;
      reply.size = -1;
    }
  } else {
    reply.error = EIO;
    reply.size = -1;
  }
  if (SendReply(sock, &reply, sizeof(reply)) != 0) return -1;
  if (reply.size > 0 &&
      SendReply(sock, response.data.data(), static_cast<size_t>(reply.size)) != 0) {
    return -1;
  }
  CLOG(INFO) << "read(" << header.handle << "," << header.offset << "," << std::hex << header.size
             << ")=" << reply.size << std::dec;
  return called ? 0 : -1;
}

int IngestServiceHandler::process_write(int sock, ClientPtr client) {
  IngestIoRequest header;
  if (!RecvHeader(sock, &header)) return kCloseConnection;
  const int64_t limit =
      std::min<int64_t>(GetSettings().max_write_size, std::numeric_limits<int32_t>::max());
  if (header.size < 0 || header.size > limit) {
    CLOG(ERROR) << "Refusing a write of " << header.size << " bytes (at most " << limit << ")";
    return kCloseConnection;
  }
  kvsnapshot::WriteRegularFileRequest request;
  request.__set_handle(header.handle);
  request.__set_offset(header.offset);
  request.__set_size(static_cast<int32_t>(header.size));
  request.data.resize(static_cast<size_t>(header.size));
  const int err = RecvAll(sock, &request.data[0], request.data.size());
  if (err != 0) {
    CLOG(ERROR) << "Receive error: " << err;
    return kCloseConnection;
  }
  kvsnapshot::WriteRegularFileResponse response;
  const bool called = CallFileServer(
      client, [&](FileServerClient& c) { c.writeRegularFile(response, request); });

  IngestIoReply reply;
  Zero(&reply);
  if (called) {
    reply.error = ReplyError("Write", response);
    reply.size = ErrorReplacedSuccess(response) ? -1 : response.size;
  } else {
    reply.error = EIO;
    reply.size = -1;
  }
  if (SendReply(sock, &reply, sizeof(reply)) != 0) return -1;
  CLOG(INFO) << "wrote(" << header.handle << "," << header.offset << "," << std::hex
             << header.size << ")=" << reply.size << std::dec;
  return called ? 0 : -1;
}

int IngestServiceHandler::process_unlink(int sock, ClientPtr client) {
  IngestPathRequest header;
  if (!RecvHeader(sock, &header)) return kCloseConnection;
  std::string path;
  if (!RecvText(sock, static_cast<int32_t>(header.path_length), "a path", &path)) {
    return kCloseConnection;
  }
  kvsnapshot::UnlinkRegularFileRequest request;
  request.__set_abs_path(path);
  kvsnapshot::UnlinkRegularFileResponse response;
  const bool called = CallFileServer(
      client, [&](FileServerClient& c) { c.unlinkRegularFile(response, request); });

  IngestErrorReply reply;
  Zero(&reply);
  reply.error = called ? ReplyError("Unlink", response) : EIO;
  if (SendReply(sock, &reply, sizeof(reply)) != 0) return -1;
  CLOG(INFO) << "unlink(" << path << ")=" << reply.error;
  return called ? 0 : -1;
}

int IngestServiceHandler::process_stat(int sock, ClientPtr client) {
  IngestPathRequest header;
  if (!RecvHeader(sock, &header)) return kCloseConnection;
  std::string path;
  if (!RecvText(sock, static_cast<int32_t>(header.path_length), "a path", &path)) {
    return kCloseConnection;
  }
  kvsnapshot::StatRegularFileRequest request;
  request.__set_abs_path(path);
  kvsnapshot::StatRegularFileResponse response;
  const bool called = CallFileServer(
      client, [&](FileServerClient& c) { c.statRegularFile(response, request); });

  StatResp reply;
  Zero(&reply);
  if (called) {
    init_stat_resp(&reply, response);
    reply.error_num = ReplyError("Stat", response);
  } else {
    reply.error_num = EIO;
  }
  if (SendReply(sock, &reply, sizeof(reply)) != 0) return -1;
  CLOG(INFO) << "stat(" << path << ")=" << reply.size;
  return called ? 0 : -1;
}

int IngestServiceHandler::process_statfs(int sock, ClientPtr client) {
  IngestPathRequest header;
  if (!RecvHeader(sock, &header)) return kCloseConnection;
  std::string path;
  if (!RecvText(sock, static_cast<int32_t>(header.path_length), "a path", &path)) {
    return kCloseConnection;
  }
  kvsnapshot::StatFilesystemRequest request;
  request.__set_abs_path(path);
  kvsnapshot::StatFilesystemResponse response;
  const bool called = CallFileServer(
      client, [&](FileServerClient& c) { c.statFilesystem(response, request); });

  StatfsResp reply;
  Zero(&reply);
  if (called) {
    init_stat_fs_resp(&reply, response);
    reply.error_num = ReplyError("Statfs", response);
  } else {
    reply.error_num = EIO;
  }
  if (SendReply(sock, &reply, sizeof(reply)) != 0) return -1;
  CLOG(INFO) << "statfs(" << path << ")=" << reply.transfer_block_size;
  return called ? 0 : -1;
}

void IngestServiceHandler::init_stat_resp(StatResp* out,
                                          const kvsnapshot::StatRegularFileResponse& in) {
  out->device_id = in.device_id;
  out->inode_num = in.inode_num;
  out->mode = in.mode;
  out->num_links = in.num_links;
  out->user_id = in.user_id;
  out->group_id = in.group_id;
  out->special_device_id = in.special_device_id;
  out->size = in.size;
  out->block_size = in.block_size;
  out->num_blocks = in.num_blocks;
  out->last_access_time = in.last_access_time;
  out->last_mod_time = in.last_mod_time;
  out->last_status_change_time = in.last_status_change_time;
  out->error_num = in.error_num;
}

void IngestServiceHandler::init_stat_fs_resp(StatfsResp* out,
                                             const kvsnapshot::StatFilesystemResponse& in) {
  out->fs_type = in.fs_type;
  out->transfer_block_size = in.transfer_block_size;
  out->total_data_blocks = in.total_data_blocks;
  out->free_data_blocks = in.free_data_blocks;
  out->avail_data_blocks = in.avail_data_blocks;
  out->total_inodes = in.total_inodes;
  out->free_inodes = in.free_inodes;
  out->filesystem_id_0 = in.filesystem_id_0;
  out->filesystem_id_1 = in.filesystem_id_1;
  out->max_namelen = in.max_namelen;
  out->frag_size = in.frag_size;
  out->mount_flags = in.mount_flags;
  out->error_num = in.error_num;
}

int32_t IngestServiceHandler::TranslateOpenFlags(int32_t flags) {
  // The bit values of the FileServer's contract, not of the host.
  constexpr int32_t kRdwr = 0x2;
  constexpr int32_t kCreat = 0x40;
  constexpr int32_t kExcl = 0x80;
  constexpr int32_t kDsync = 0x1000;
  constexpr int32_t kSync = 0x101000;
  int32_t out = 0;
  if (flags & kRdwr) out |= kRdwr;
  if (flags & kCreat) out |= kCreat;
  if (flags & kExcl) out |= kExcl;
  if (flags & kDsync) out |= kSync;
  return out;
}

int IngestServiceHandler::Dispatch(uint8_t op, int sock, const ClientPtr& client) {
  struct Entry {
    int (*run)(int, ClientPtr);
    const char* failure;
  };
  static const Entry kOps[] = {
      {process_open, "Error in open()"},         {process_close, "Error in close()"},
      {process_fstat, "Error in fstat()"},       {process_fstatfs, "Error in fstatfs()"},
      {process_ftruncate, "Error in ftruncate()"}, {process_read, "Error in read()"},
      {process_write, "Error in write()"},       {process_unlink, "Error in unlink()"},
      {process_stat, "Error in stat()"},         {process_statfs, "Error in statfs()"},
  };
  if (op >= sizeof(kOps) / sizeof(kOps[0])) {
    CLOG(ERROR) << "Unknown command op code";
    return -1;
  }
  const int rc = kOps[op].run(sock, client);
  if (rc != 0) CLOG(ERROR) << kOps[op].failure;
  return rc;
}

}  // namespace vxa

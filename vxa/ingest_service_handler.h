// vxa::IngestServiceHandler: the ingest server of the file I/O redirection
// library (byte layout in vxa/ingest_wire.h).
//
// A redirected process connects to the loopback address, names a cluster
// node, then sends each intercepted file call; the server forwards every call
// as one FileServer call over TLS (framed, binary, multiplexed under the
// service name "FileServer") to port file_server_port of that node and
// answers with the call's fixed-length reply. One detached thread serves
// each connection with its own FileServer client and TLS connection; the
// connections share nothing.
//
// On this platform host_agent does not run the server: Start() only logs
// "Inject service is not supported on this platform" at ERROR. serve() is the
// body of the server's own thread, serviceWorker() that of one connection.
//
// Contract of the forwarding:
//  - Every reply carries the FileServer response's error_num widened to 32
//    bits; a response whose status is not OK but whose error_num is 0 is
//    answered with EIO (and, for reads and writes, size -1), never as
//    success. A FileServer call that throws is answered with EIO (handle
//    and size -1, stat fields 0) so the caller never waits for a reply that
//    cannot come; the operation then counts as failed.
//  - A receive that fails or ends early, a path or address length below 0
//    or above 4095, or a write size above max_write_size closes the
//    connection: the stream can no longer be read in step.
//  - Read sizes above max_read_size are reduced to it (a short read); a
//    response announcing more bytes than it carries answers EIO.
//  - Before anything is read from a connection, the user owning the peer's
//    end is found from the socket (SO_PEERCRED for Unix-domain sockets, the
//    kernel's /proc/net/tcp table for TCP); a peer whose uid is not in
//    allowed_peer_uids (default root alone), or whose user cannot be found,
//    is closed at once.
//  - An open asking for O_TRUNC is followed by ftruncateRegularFile(handle,
//    0) (the node's open does not truncate); when that fails the handle is
//    closed and the open answers the truncation's error with handle -1.
//  - The node's certificate chain must verify against certs_path; names in
//    it are not compared with the address dialled. The agent presents no
//    certificate (only key_path is loaded).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "FileServer.h"
#include "utils/thrift/ssl.h"
#include "vxa/ingest_wire.h"

namespace vxa {

// Authorises every node whose certificate chain verified.
using IgnoreCommonNameAccessManager = utils::thrift::IgnoreCommonNameAccessManager;

struct IngestSettings {
  std::string listen_address = "127.0.0.1";
  int port = 12802;
  int backlog = 50;
  int file_server_port = 9639;
  std::string certs_path = "/etc/velmor/keys/velmor.crt";
  std::string key_path = "/etc/velmor/keys/agent.pem";  // PEM
  int64_t max_write_size = 128 * 1024 * 1024;
  int64_t max_read_size = 128 * 1024 * 1024;
  // Users whose processes may use the server.
  std::vector<uid_t> allowed_peer_uids = {0};
};

class IngestServiceHandler {
 public:
  using ClientPtr = std::shared_ptr<kvsnapshot::FileServerClient>;

  // Returned by an operation after which the connection must close.
  static constexpr int kCloseConnection = -2;
  // Largest path or node address, without its terminating NUL.
  static constexpr int32_t kMaxPathLength = 4095;

  // Logs "Inject service is not supported on this platform" at ERROR.
  static void Start();

  // The settings serve() and process_init() use; set them before either runs.
  static IngestSettings GetSettings();
  static void SetSettings(const IngestSettings& settings);

  // Server thread: listens and accepts for ever; returns only after a
  // set-up failure or when the listening socket is gone. The argument is
  // ignored.
  static void* serve(void* unused);
  // The listening socket of settings (0 port: ephemeral), or -1 after
  // logging why.
  static int OpenListeningSocket(const IngestSettings& settings);
  // Accepts on listen_fd, one detached serviceWorker per connection, until
  // accept reports that listen_fd is no longer a listening socket.
  static void AcceptLoop(int listen_fd);

  // Connection thread; arg carries the accepted socket (EncodeSocket). Closes
  // the socket when it ends.
  static void* serviceWorker(void* arg);
  static void* EncodeSocket(int fd);

  // The uid owning the other end of sock (Unix-domain or IPv4 TCP); false
  // when it cannot be found.
  static bool PeerUid(int sock, uid_t* uid);
  // Whether the peer's uid is in the settings' allowed_peer_uids (a WARNING
  // when not).
  static bool PeerAllowed(int sock);

  // Reads the node address and builds the connection's FileServer client.
  // 0, or -1 on failure.
  static int process_init(int sock, ClientPtr* client);

  // One operation each: reads the rest of its request, makes its FileServer
  // call, writes the reply. 0; -1 when the operation failed and the
  // connection goes on; kCloseConnection when it must close.
  static int process_open(int sock, ClientPtr client);
  static int process_close(int sock, ClientPtr client);
  static int process_fstat(int sock, ClientPtr client);
  static int process_fstatfs(int sock, ClientPtr client);
  static int process_ftruncate(int sock, ClientPtr client);
  static int process_read(int sock, ClientPtr client);
  static int process_write(int sock, ClientPtr client);
  static int process_unlink(int sock, ClientPtr client);
  static int process_stat(int sock, ClientPtr client);
  static int process_statfs(int sock, ClientPtr client);

  static void init_stat_resp(StatResp* out, const kvsnapshot::StatRegularFileResponse& in);
  static void init_stat_fs_resp(StatfsResp* out, const kvsnapshot::StatFilesystemResponse& in);

  // The FileServer's open flags for the library's: O_RDWR, O_CREAT, O_EXCL
  // kept, O_DSYNC (part of O_SYNC) sent as O_SYNC, every other bit dropped.
  static int32_t TranslateOpenFlags(int32_t flags);

  // Runs the operation of op code on the connection (the worker's loop
  // body): the operation's result, or -1 after "Unknown command op code".
  static int Dispatch(uint8_t op, int sock, const ClientPtr& client);
};

}  // namespace vxa

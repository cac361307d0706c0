// The ingest server's units that need no FileServer: Start on this
// platform, the open-flag translation, the stat and statfs reply layouts,
// and the listening socket with its accept loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "utils/tests/log_capture.h"
#include "vxa/ingest_service_handler.h"
#include "vxa/tests/ingest_test_file_server.h"

namespace {

using testing_kit::LogCapture;
using vxa::IngestServiceHandler;

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

template <typename T>
T At(const void* record, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof(T));
  return v;
}

TEST(IngestStart, OnlyReportsThatTheServiceIsNotSupported) {
  LogCapture logs;
  IngestServiceHandler::Start();
  EXPECT_EQ(logs.Messages(google::GLOG_ERROR),
            std::vector<std::string>{"Inject service is not supported on this platform"});
  const int fd = ConnectLoopback(IngestServiceHandler::GetSettings().port);
  EXPECT_LT(fd, 0) << "something listens on the ingest port";
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(IngestServiceHandler::GetSettings().port, 12802);
  EXPECT_EQ(IngestServiceHandler::GetSettings().file_server_port, 9639);
  EXPECT_EQ(IngestServiceHandler::GetSettings().certs_path, "/etc/velmor/keys/velmor.crt");
  EXPECT_EQ(IngestServiceHandler::GetSettings().key_path, "/etc/velmor/keys/agent.pem");
}

TEST(IngestOpenFlags, KeepsFourThingsAndDropsTheRest) {
  struct Case {
    int32_t in;
    int32_t out;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {01, 0},                       // O_WRONLY reaches the node as access mode 0
      {02, 02},                      // O_RDWR
      {01 | 0100, 0x40},             // O_WRONLY | O_CREAT
      {0100 | 0200, 0xc0},           // O_CREAT | O_EXCL
      {01 | 01000 | 02000, 0},       // O_TRUNC and O_APPEND dropped
      {04010000, 0x101000},          // O_SYNC
      {010000, 0x101000},            // O_DSYNC
      {02 | 010000 | 0100, 0x101042},
      {static_cast<int32_t>(0xffffffff), 0x1010c2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IngestServiceHandler::TranslateOpenFlags(c.in), c.out) << std::hex << c.in;
  }
}

TEST(IngestReplies, StatFieldsLandAtTheirOffsets) {
  kvsnapshot::StatRegularFileResponse r;
  r.status.__set_code(common::StatusCode::ERROR);  // not copied
  r.device_id = 1;
  r.inode_num = 2;
  r.mode = 3;
  r.num_links = 4;
  r.user_id = 5;
  r.group_id = 6;
  r.special_device_id = 7;
  r.size = 0x0102030405060708LL;
  r.block_size = 9;
  r.num_blocks = 10;
  r.last_access_time = -11;
  r.last_mod_time = 12;
  r.last_status_change_time = 13;
  r.error_num = -1;
  vxa::StatResp out;
  std::memset(&out, 0x5a, sizeof(out));
  IngestServiceHandler::init_stat_resp(&out, r);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(At<int32_t>(&out, 4 * i), i + 1) << i;
  EXPECT_EQ(At<int64_t>(&out, 32), 0x0102030405060708LL);
  EXPECT_EQ(At<int32_t>(&out, 40), 9);
  EXPECT_EQ(At<int64_t>(&out, 48), 10);
  EXPECT_EQ(At<int64_t>(&out, 56), -11);
  EXPECT_EQ(At<int64_t>(&out, 64), 12);
  EXPECT_EQ(At<int64_t>(&out, 72), 13);
  EXPECT_EQ(At<int32_t>(&out, 80), -1);  // widened with its sign

  kvsnapshot::StatFilesystemResponse f;
  f.fs_type = 1;
  f.transfer_block_size = 2;
  f.total_data_blocks = 3LL << 40;
  f.free_data_blocks = 4;
  f.avail_data_blocks = 5;
  f.total_inodes = 6;
  f.free_inodes = 7;
  f.filesystem_id_0 = 8;
  f.filesystem_id_1 = 9;
  f.max_namelen = 10;
  f.frag_size = 11;
  f.mount_flags = 12;
  f.error_num = -28;
  vxa::StatfsResp fout;
  IngestServiceHandler::init_stat_fs_resp(&fout, f);
  EXPECT_EQ(At<int32_t>(&fout, 0), 1);
  EXPECT_EQ(At<int32_t>(&fout, 4), 2);
  EXPECT_EQ(At<int64_t>(&fout, 8), 3LL << 40);
  EXPECT_EQ(At<int64_t>(&fout, 16), 4);
  EXPECT_EQ(At<int64_t>(&fout, 24), 5);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(At<int32_t>(&fout, 32 + 4 * i), 6 + i) << i;
  EXPECT_EQ(At<int32_t>(&fout, 60), -28);
}

TEST(IngestListener, SetUpFailuresEndTheServerThread) {
  // The port is taken by another socket.
  vxa::IngestSettings taken;
  taken.port = 0;
  const int first = IngestServiceHandler::OpenListeningSocket(taken);
  ASSERT_GE(first, 0);
  taken.port = BoundPort(first);
  const vxa::IngestSettings saved = IngestServiceHandler::GetSettings();
  IngestServiceHandler::SetSettings(taken);
  LogCapture logs;
  EXPECT_EQ(IngestServiceHandler::serve(nullptr), nullptr);
  IngestServiceHandler::SetSettings(saved);
  EXPECT_TRUE(Contains(logs.Messages(google::GLOG_ERROR),
                       "Error in binding to port(" + std::to_string(taken.port) + "): " +
                           std::to_string(EADDRINUSE)));

  vxa::IngestSettings bad = taken;
  bad.listen_address = "not an address";
  EXPECT_EQ(IngestServiceHandler::OpenListeningSocket(bad), -1);
  ::close(first);
}

TEST(IngestListener, AcceptsConnectionsUntilTheListeningSocketGoes) {
  vxa::IngestSettings settings;
  settings.port = 0;
  LogCapture logs;
  const int listen_fd = IngestServiceHandler::OpenListeningSocket(settings);
  ASSERT_GE(listen_fd, 0);
  EXPECT_TRUE(Contains(logs.Messages(google::GLOG_INFO), "Main inject server listening..."));
  std::thread loop([listen_fd] { IngestServiceHandler::AcceptLoop(listen_fd); });

  // Each connection gets a worker: a refused address length ends it and
  // closes the connection.
  for (int i = 0; i < 2; ++i) {
    const int fd = ConnectLoopback(BoundPort(listen_fd));
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const int32_t length = -1;
    ASSERT_EQ(::send(fd, &length, sizeof(length), MSG_NOSIGNAL), 4);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  ::shutdown(listen_fd, SHUT_RDWR);
  loop.join();
  ::close(listen_fd);
  EXPECT_TRUE(Contains(logs.Messages(google::GLOG_ERROR), "Error in service worker init"));
  EXPECT_TRUE(Contains(logs.Messages(google::GLOG_ERROR), "Accept failed: "));
}

}  // namespace

namespace {

// What a peer running as uid sees after connecting and sending an address
// length: true when the server closed the connection.
bool ClosedForPeerAs(uid_t uid, int port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      _exit(2);
    }
    const int fd = ConnectLoopback(port);
    if (fd < 0) _exit(3);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const int32_t length = -1;
    if (::send(fd, &length, sizeof(length), MSG_NOSIGNAL) != 4) _exit(4);
    char c;
    // Closed with the peer's bytes unread, the connection may end in a reset.
    const ssize_t r = ::recv(fd, &c, 1, 0);
    _exit(r == 0 || (r < 0 && errno == ECONNRESET) ? 0 : 5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Only processes of the allowed users reach the forwarding: any other peer is
// closed before a byte of it is read.
TEST(IngestListener, ServesOnlyPeersOfAllowedUsers) {
  const vxa::IngestSettings saved = IngestServiceHandler::GetSettings();
  vxa::IngestSettings settings;
  settings.port = 0;
  const int listen_fd = IngestServiceHandler::OpenListeningSocket(settings);
  ASSERT_GE(listen_fd, 0);
  std::thread loop([listen_fd] { IngestServiceHandler::AcceptLoop(listen_fd); });
  const int port = BoundPort(listen_fd);
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::vector<uid_t> allowed;
    uid_t peer;
    bool served;
  } cases[] = {{{0}, kNobody, false}, {{0}, 0, true}, {{kNobody}, 0, false},
               {{1, kNobody}, kNobody, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.peer));
    settings.allowed_peer_uids = c.allowed;
    IngestServiceHandler::SetSettings(settings);
    LogCapture logs;
    EXPECT_TRUE(ClosedForPeerAs(c.peer, port));
    // A served peer's address length was read (and refused); a refused peer
    // had nothing read.
    EXPECT_EQ(c.served, Contains(logs.Messages(google::GLOG_ERROR), "Error in service worker init"));
    EXPECT_EQ(!c.served,
              Contains(logs.Messages(google::GLOG_WARNING),
                       "Closing inject connection from uid " + std::to_string(c.peer) +
                           ": not an allowed user"));
  }
  ::shutdown(listen_fd, SHUT_RDWR);
  loop.join();
  ::close(listen_fd);
  IngestServiceHandler::SetSettings(saved);

  // The uid of a Unix-domain peer comes from its credentials.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  uid_t uid = 12345;
  EXPECT_TRUE(IngestServiceHandler::PeerUid(pair[0], &uid));
  EXPECT_EQ(::getuid(), uid);
  ::close(pair[0]);
  ::close(pair[1]);
}

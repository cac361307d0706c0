// Counts announced on the wire never size host_agent's memory. For every
// method of the six services whose arguments hold a list, set or map (the
// table comes from announced_containers.py, which walks the generated Python
// code of the same definitions), a call of under 100 bytes announcing
// 16,000,000 elements leaves the agent's peak memory less than 64 MiB above
// where it was, and only that call's connection is closed: another client
// keeps being served. A complete call of 1,000,000 empty records raises the
// peak by at most 64 MiB plus 1,024 bytes per byte of the message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TMultiplexedProtocol.h>

#include "BackupAgent.h"
#include "platform/common.h"
#include "testing/temp_dir.h"
#include "utils/thrift/transport.h"
#include "vxa/tests/agent_process.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;

struct Call {
  std::string service;
  std::string method;
  std::string container;  // list, set or map
  std::string elements;   // struct or other
  std::string bytes;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : ".";
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

bool RunGenerator(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"/usr/bin/env", "PYTHONPATH=" + Env("VLM_BINARY_DIR") + "/idl/py",
                                   "/usr/bin/python3",
                                   Env("VLM_SOURCE_DIR") + "/vxa/tests/announced_containers.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  return platform::RunArgv(argv, &status, out) == 0 && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::vector<Call> Table() {
  std::string text;
  if (!RunGenerator({}, &text)) return {};
  std::vector<Call> calls;
  std::istringstream in(text);
  Call c;
  std::string hex;
  while (in >> c.service >> c.method >> c.container >> c.elements >> hex) {
    c.bytes = FromHex(hex);
    calls.push_back(c);
  }
  return calls;
}

// Peak resident memory of pid in bytes (VmHWM), or -1.
int64_t PeakMemory(pid_t pid) {
  const long long kib = testing_kit::ProcStatusKib(pid, "VmHWM");
  return kib < 0 ? -1 : kib * 1024;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  struct timeval tv = {60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sends bytes, ends the sending side, and reads until the agent closes the
// connection; false when it does not within the socket's time-out.
bool SendAndSeeClosed(int port, const std::string& bytes) {
  const int fd = Connect(port);
  if (fd < 0 || !SendAll(fd, bytes)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
  }
  ::close(fd);
  return n == 0;
}

// A plain client of the BackupAgent service on one long-lived connection.
class PlainPinger {
 public:
  explicit PlainPinger(int port) {
    transport_ = std::make_shared<utils::thrift::BufferedTransport>(
        utils::thrift::NewPlainSocket("127.0.0.1", port));
    auto protocol =
        std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport_);
    client_ = std::make_unique<vxa::BackupAgentClient>(
        std::make_shared<apache::thrift::protocol::TMultiplexedProtocol>(protocol,
                                                                         "BackupAgent"));
    transport_->open();
  }
  bool Ping() {
    try {
      vxa::PingResponse response;
      client_->ping(response, vxa::PingRequest());
      return response.status.code == 0;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::unique_ptr<vxa::BackupAgentClient> client_;
};

class HostAgentContainersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    port_ = vxa_test::UnusedPort();
    std::vector<std::string> args = vxa_test::SandboxFlags(dir_.path());
    args.push_back("--port=" + std::to_string(port_));
    args.push_back("--nossl");
    agent_ = std::make_unique<vxa_test::AgentProcess>(args, dir_.File("agent.log"));
    ASSERT_TRUE(vxa_test::WaitForPort(port_, std::chrono::seconds(60))) << agent_->Log();
  }

  testing_kit::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<vxa_test::AgentProcess> agent_;
};

TEST_F(HostAgentContainersTest, AnnouncedCountsAllocateNothing) {
  const std::vector<Call> table = Table();
  ASSERT_GE(table.size(), 40u) << "the generator found too few methods";
  int known = 0;
  for (const Call& call : table) {
    if (call.method == "handleBulkRead" || call.method == "groupFileFetch") ++known;
  }
  EXPECT_EQ(known, 2);
  PlainPinger other(port_);
  ASSERT_TRUE(other.Ping()) << agent_->Log();
  const int64_t baseline = PeakMemory(agent_->pid());
  ASSERT_GT(baseline, 0);
  for (const Call& call : table) {
    SCOPED_TRACE(call.service + ":" + call.method + " (" + call.container + " of " +
                 call.elements + ")");
    EXPECT_LT(call.bytes.size(), 100u);
    EXPECT_TRUE(SendAndSeeClosed(port_, call.bytes));
    EXPECT_LT(PeakMemory(agent_->pid()) - baseline, 64 * kMiB);
    EXPECT_TRUE(other.Ping()) << agent_->Log();
    ASSERT_EQ(agent_->Wait(std::chrono::milliseconds(0)), -1) << agent_->Log();
  }
}

TEST_F(HostAgentContainersTest, AMillionEmptyRecordsStayWithinTheirBound) {
  std::string hex;
  ASSERT_TRUE(RunGenerator({"--empty-records", "BackupAgentMssql", "renameMssqlFiles", "1000000"},
                           &hex));
  const std::string message = FromHex(hex);
  ASSERT_GT(message.size(), 1000000u);
  const int64_t baseline = PeakMemory(agent_->pid());
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, message));
  // The call is answered: a reply arrives.
  char reply[64];
  EXPECT_GT(::recv(fd, reply, sizeof(reply), 0), 0);
  ::close(fd);
  const int64_t bound = 64 * kMiB + 1024 * static_cast<int64_t>(message.size());
  EXPECT_LE(PeakMemory(agent_->pid()) - baseline, bound);
  PlainPinger other(port_);
  EXPECT_TRUE(other.Ping()) << agent_->Log();
}

}  // namespace

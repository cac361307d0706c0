// Running the host_agent program in tests: one-shot runs with captured
// output, background agents with their standard error in a file, the flags
// that keep an agent's directories inside a test's own directory, and
// clients of the six services over mutual TLS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TTransport.h>

#include "utils/thrift/ssl.h"

namespace vxa_test {

// a followed by b, for building a program's argv from flag lists.
inline std::vector<std::string> Concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// $VLM_BINARY_DIR/vxa/host_agent (the build's own tree when unset).
std::string AgentBinary();

struct ProcessResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it never ended
  std::string out;
  std::string err;
};

// Runs host_agent with args, input on its standard input, in cwd (when not
// empty); kills it after timeout.
ProcessResult RunAgent(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& cwd = "",
                       std::chrono::seconds timeout = std::chrono::seconds(60));

// Flags that put every directory and file the agent touches at start-up
// below dir: jobs, configuration, script logs, supplemental certificates,
// the logrotate file and the mount table.
std::vector<std::string> SandboxFlags(const std::string& dir);

// The three TLS flags with the test kit's server key, certificate and CA.
std::vector<std::string> TlsFlags();

// A port nothing listened on a moment ago.
int UnusedPort();

// A socket listening on an ephemeral port of every IPv4 address, so that
// no daemon can bind that port (a dual-stack bind of it fails too): its
// descriptor, which the caller closes, and the port in *port; -1 when it
// cannot be made.
int HoldPort(int* port);

// host_agent running in the background with its standard error (and
// output) in a file; killed (SIGKILL) and reaped on destruction.
//
// With Namespace::kOwn the program is the one child of process 1 of a new
// PID namespace, a small reaper forked from the test that reaps whatever
// ends in it and ends when the test process does (its end of a pipe the
// test holds closes, even when the test is killed) or on destruction: the
// kernel then kills every process left in the namespace, so neither the
// program nor anything it started outlives the test. pid() is the
// program's pid as the test sees it (the program itself sees another, and
// a pid file it writes holds that one); Wait() gets its status from the
// reaper. Throws std::runtime_error when the namespace cannot be made.
class AgentProcess {
 public:
  enum class Namespace { kShared, kOwn };
  AgentProcess(const std::vector<std::string>& args, const std::string& log_file,
               Namespace pid_namespace = Namespace::kShared);
  // Any program (argument 0 is program), with extra NAME=value entries added
  // to the environment.
  AgentProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& log_file, const std::vector<std::string>& extra_env,
               Namespace pid_namespace = Namespace::kShared);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once the log holds text.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  std::string Log() const;
  // The exit status once it ended (see ProcessResult), -1 after timeout.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  pid_t reaper_ = -1;  // kOwn: the namespace's process 1
  int life_ = -1;      // kOwn: closed, the reaper ends
  int report_ = -1;    // kOwn: the reaper's reports
  std::string log_file_;
};

// Kills (SIGKILL) the process whose PID the file at pid_file holds, if that
// process still runs a program named program (the last part of its argument
// 0). A PID recorded for a process that has ended since may now belong to
// another one, which is left alone.
void KillRecordedProcess(const std::string& pid_file, const std::string& program);

// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// A client connection to 127.0.0.1:port speaking to service through the
// multiplexed protocol, over TLS with the given client key and certificate
// (both empty: none) trusting the test CA.
struct Client {
  std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
};
Client Connect(int port, const std::string& service, const std::string& client_key,
               const std::string& client_cert);
// The same trusting ca_cert instead of the test CA; a send or receive may
// take up to io_timeout.
Client Connect(int port, const std::string& service, const std::string& client_key,
               const std::string& client_cert, const std::string& ca_cert,
               std::chrono::seconds io_timeout = std::chrono::seconds(30));
// The same with the test kit's trusted client certificate.
Client Connect(int port, const std::string& service,
               std::chrono::seconds io_timeout = std::chrono::seconds(30));
// The same to host (an address such as "::1") instead of 127.0.0.1.
Client ConnectTo(const std::string& host, int port, const std::string& service,
                 std::chrono::seconds io_timeout = std::chrono::seconds(30));

}  // namespace vxa_test

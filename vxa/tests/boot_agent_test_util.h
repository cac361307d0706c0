// Running boot_agent in tests: the program on a free port with the test kit's
// TLS files, a framed TLS client of BootstrapService, the product's
// directories on tmpfs in a private mount namespace, and a fake agent
// control script.
//
// The fake script (conf_dir/../agent_ctl.sh) appends one line per call to
// kCtlDir/calls: its argument, the time in nanoseconds, and "locked" or
// "free" for whether the upgrade lock file exists at that moment. It exits
// with the number in kCtlDir/exit_<argument> when that file exists (else 0),
// sleeps kCtlDir/delay seconds first when that file exists, and answers
// "status" with 0 while kCtlDir/running exists (else 3). kCtlDir/start_hook,
// when present, is run by "start" (a real start of the deployed agent).
// While kCtlDir/say exists, every call first writes its text on standard
// output and on standard error.
// Every call but "status" also appends to kCtlDir/events a line
// "begin <argument> <ns> <flags>" when it starts (<flags>: the flag file's
// first line, "-" when there is none) and "end <argument> <ns>" when it
// ends, so a test sees how the calls of concurrent deploys fall in time.
// Header-only: only the boot_agent tests include it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>

#include "BootstrapService.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/client.h"
#include "utils/thrift/ssl.h"
#include "vxa/tests/agent_process.h"

namespace boot_test {

constexpr char kEtcDir[] = "/etc/velmor";
constexpr char kConfDir[] = "/etc/velmor/conf";
constexpr char kKeysDir[] = "/etc/velmor/keys";
constexpr char kCertsDir[] = "/etc/velmor/keys/certs";
constexpr char kTrustedCert[] = "/etc/velmor/keys/velmor.crt";
constexpr char kCtlDir[] = "/etc/velmor/ctl";
constexpr char kLockFile[] = "/etc/velmor/upgrade_in_progress";
constexpr char kBinDir[] = "/usr/bin/velmor";
constexpr char kSapV2Dir[] = "/usr/bin/velmor/sap_hana_v2";

inline std::string BootAgentBinary() {
  const char* dir = std::getenv("VLM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/vxa/boot_agent";
}

inline std::string ReadFile(const std::string& path) {
  std::string s;
  testing_kit::ReadWholeFile(path, &s);
  return s;
}

inline bool WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  if (!testing_kit::WriteWholeFile(path, data)) return false;
  return ::chmod(path.c_str(), mode) == 0;
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Permission bits of path, -1 when it is missing.
inline int ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Enters a private mount namespace with tmpfs over /etc/velmor and
// /usr/bin/velmor. "" on success, else why (the suite skips).
inline std::string EnterProductNamespace() {
  if (::geteuid() != 0) return "needs root";
  std::string why = testing_kit::EnterPrivateMountNamespace();
  if (!why.empty()) return why;
  why = testing_kit::MountTmpfs(kEtcDir);
  if (!why.empty()) return why;
  return testing_kit::MountTmpfs(kBinDir);
}

// The script's call lines, as (argument, lock state) pairs in order.
struct Call {
  std::string arg;
  long long ns = 0;
  std::string lock;
};
inline std::vector<Call> Calls() {
  std::vector<Call> calls;
  std::istringstream in(ReadFile(std::string(kCtlDir) + "/calls"));
  Call c;
  while (in >> c.arg >> c.ns >> c.lock) calls.push_back(c);
  return calls;
}
// The script's begin and end lines, in the order they were written.
struct Event {
  std::string what;  // "begin" or "end"
  std::string arg;
  long long ns = 0;
  std::string flags;  // begin only
};
inline std::vector<Event> Events() {
  std::vector<Event> events;
  std::istringstream in(ReadFile(std::string(kCtlDir) + "/events"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Event e;
    words >> e.what >> e.arg >> e.ns;
    if (e.what == "begin") words >> e.flags;
    events.push_back(e);
  }
  return events;
}
inline std::vector<std::string> CallArgs() {
  std::vector<std::string> args;
  for (const Call& c : Calls()) args.push_back(c.arg);
  return args;
}

// Empties /etc/velmor and /usr/bin/velmor (the marks and uploads beside the
// programs, whose names start with ".", included) and puts the
// directories, the trusted certificate (the test CA) and the fake script in
// place.
inline void ResetProductDirs() {
  ASSERT_EQ(std::system("find /etc/velmor /usr/bin/velmor -mindepth 1 -delete"), 0);
  for (const char* d : {kConfDir, kKeysDir, kCertsDir, kCtlDir}) {
    ASSERT_EQ(std::system((std::string("mkdir -p ") + d).c_str()), 0);
  }
  ASSERT_TRUE(WriteFile(kTrustedCert, ReadFile(testing_kit::TlsFixture().ca_cert), 0600));
  const std::string script = std::string("#!/bin/sh\nd=") + kCtlDir +
                             "\n"
                             "[ -f $d/say ] && { cat $d/say; cat $d/say >&2; }\n"
                             "if [ -e " + kLockFile + " ]; then l=locked; else l=free; fi\n"
                             "echo \"$1 $(date +%s%N) $l\" >> $d/calls\n"
                             "if [ \"$1\" = status ]; then [ -e $d/running ] && exit 0; exit 3; fi\n"
                             "f=$(head -n 1 " + kConfDir + "/agent_flags.conf 2>/dev/null)\n"
                             "echo \"begin $1 $(date +%s%N) ${f:--}\" >> $d/events\n"
                             "[ -f $d/delay ] && sleep $(cat $d/delay)\n"
                             "rc=0\n"
                             "[ \"$1\" = start ] && [ -f $d/start_hook ] && { sh $d/start_hook || rc=9; }\n"
                             "[ $rc = 0 ] && [ -f $d/exit_$1 ] && rc=$(cat $d/exit_$1)\n"
                             "echo \"end $1 $(date +%s%N)\" >> $d/events\n"
                             "exit $rc\n";
  ASSERT_TRUE(WriteFile(std::string(kEtcDir) + "/agent_ctl.sh", script, 0755));
}

// A framed TLS connection to boot_agent, presenting key and certificate.
struct BootClient {
  std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::unique_ptr<vxa::BootstrapServiceClient> client;
  vxa::BootstrapServiceClient* operator->() { return client.get(); }
};
inline BootClient ConnectBoot(int port, const std::string& key, const std::string& cert) {
  utils::thrift::ThriftSSLParams params(key, cert, testing_kit::TlsFixture().ca_cert,
                                        apache::thrift::transport::TLSv1_2);
  BootClient c;
  auto factory = utils::thrift::GetSSLClientFactory(params);
  if (!factory) throw std::runtime_error("no client factory");
  c.factory = factory;
  utils::thrift::ThriftClientTimeoutParams t;
  t.conn_timeout = 5;
  t.send_timeout = 60;
  t.recv_timeout = 60;
  t.max_recv_timeout = 60;
  c.transport = utils::thrift::NewTransport(factory->createSocket("127.0.0.1", port),
                                            /*buffered=*/false, false, t, "boot_agent",
                                            /*rethrow=*/true);
  c.client = std::make_unique<vxa::BootstrapServiceClient>(utils::thrift::NewProtocol(c.transport));
  return c;
}
inline BootClient ConnectBoot(int port) {
  const auto& tls = testing_kit::TlsFixture();
  return ConnectBoot(port, tls.client_key, tls.client_cert);
}

// Two nodes of one cluster: the test kit's one client certificate, from two
// loopback addresses.
inline constexpr char kAddressA[] = "127.0.0.2";
inline constexpr char kAddressB[] = "127.0.0.3";

// A framed TLS connection to boot_agent at 127.0.0.1:port from source.
inline BootClient ConnectBootFrom(int port, const char* source) {
  const auto& tls = testing_kit::TlsFixture();
  utils::thrift::ThriftSSLParams params(tls.client_key, tls.client_cert, tls.ca_cert,
                                        apache::thrift::transport::TLSv1_2);
  BootClient c;
  c.factory = utils::thrift::GetSSLClientFactory(params);
  if (!c.factory) throw std::runtime_error("no client factory");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("cannot connect from ") + source + ": " + why);
  }
  auto socket = c.factory->createSocket(fd);
  socket->setRecvTimeout(60000);
  socket->setSendTimeout(60000);
  // Already connected: the handshake comes with the first call.
  c.transport = std::make_shared<apache::thrift::transport::TFramedTransport>(socket);
  c.client = std::make_unique<vxa::BootstrapServiceClient>(utils::thrift::NewProtocol(c.transport));
  return c;
}

// boot_agent serving on a free port with the product's directories
// (/etc/velmor/conf, /usr/bin/velmor) and the test kit's server key.
class BootAgent {
 public:
  // pid_namespace: see vxa_test::AgentProcess.
  BootAgent(const std::string& log_file, const std::vector<std::string>& extra = {},
            vxa_test::AgentProcess::Namespace pid_namespace =
                vxa_test::AgentProcess::Namespace::kShared) {
    const auto& tls = testing_kit::TlsFixture();
    port_ = vxa_test::UnusedPort();
    std::vector<std::string> args = {
        "--port=" + std::to_string(port_), "--ssl_priv_key=" + tls.server_key,
        "--ssl_pub_key=" + tls.server_cert, std::string("--ssl_trusted_cert=") + kTrustedCert,
        std::string("--ssl_trusted_certs_dir=") + kCertsDir,
        std::string("--conf_dir=") + kConfDir, std::string("--bin_dir=") + kBinDir,
        "--scoped_lock_wait_secs=60"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<vxa_test::AgentProcess>(BootAgentBinary(), args, log_file,
                                                        std::vector<std::string>{}, pid_namespace);
    listening_ = vxa_test::WaitForPort(port_, std::chrono::seconds(30));
  }
  bool listening() const { return listening_; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::string Log() const { return process_->Log(); }
  // Sends sig and waits for the program to end: its exit status (see
  // vxa_test::ProcessResult).
  int Stop(int sig) {
    ::kill(process_->pid(), sig);
    return process_->Wait(std::chrono::seconds(30));
  }

 private:
  int port_ = 0;
  bool listening_ = false;
  std::unique_ptr<vxa_test::AgentProcess> process_;
};

}  // namespace boot_test

namespace boot_test {

// The first excepshun's message and errno of a status ("" and 0 when OK).
inline std::string Message(const common::Status& s) {
  return s.excepshuns.empty() ? std::string() : s.excepshuns[0].message;
}
inline int Errno(const common::Status& s) {
  return s.excepshuns.empty() ? 0 : s.excepshuns[0].errno_code;
}

// Writes content to path through handleWrite in extents of 4 MiB (the first
// creates the file, the last closes it); every call must answer OK.
inline void UploadContent(BootClient& c, const std::string& content, const std::string& path) {
  constexpr size_t kExtent = 4 << 20;
  ASSERT_FALSE(content.empty()) << path;
  for (size_t offset = 0; offset < content.size(); offset += kExtent) {
    vxa::WriteRequest w;
    w.file_path = path;
    w.create_new = offset == 0;
    w.is_last_extent = offset + kExtent >= content.size();
    utils::FileExtent e;
    e.offset = static_cast<int64_t>(offset);
    e.data = content.substr(offset, kExtent);
    e.__set_uncompressed_length(static_cast<int64_t>(e.data.size()));
    w.extents_data.push_back(std::move(e));
    vxa::WriteResponse r;
    c->handleWrite(r, w);
    ASSERT_EQ(r.status.code, 0) << path << ": " << Message(r.status);
  }
}

// The fixture of the tests that run boot_agent over the product's
// directories: one private mount namespace for the binary, fresh
// directories and a fresh boot_agent for every test.
class ProductTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { *SkipReason() = EnterProductNamespace(); }
  static std::string* SkipReason() {
    static std::string reason;
    return &reason;
  }
  void SetUp() override {
    if (!SkipReason()->empty()) GTEST_SKIP() << *SkipReason();
    ASSERT_TRUE(testing_kit::TlsFixture().ok) << testing_kit::TlsFixture().error;
    ResetProductDirs();
    agent_ = std::make_unique<BootAgent>(log_dir_.File("boot.log"));
    ASSERT_TRUE(agent_->listening()) << agent_->Log();
  }
  BootClient Client() { return ConnectBoot(agent_->port()); }
  // Ends boot_agent with sig (SIGTERM: a service's stop; SIGKILL: a crash)
  // and starts a new one over the same directories.
  void Restart(int sig) {
    agent_->Stop(sig);
    agent_ = std::make_unique<BootAgent>(log_dir_.File("run" + std::to_string(++runs_) + ".log"));
    ASSERT_TRUE(agent_->listening()) << agent_->Log();
  }

  testing_kit::TempDir log_dir_;
  std::unique_ptr<BootAgent> agent_;
  int runs_ = 0;
};

}  // namespace boot_test

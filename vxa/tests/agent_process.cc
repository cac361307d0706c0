/*
 * Forks and execs host_agent, or another program, for tests and hides the process bookkeeping from
 * them. RunAgent handles one run from fork to captured output; AgentProcess keeps a program alive
 * between its constructor and destructor, either as a direct child or below a reaper that talks to
 * the test over two pipes. A typical test builds flags, takes a port, starts an AgentProcess,
 * waits for its port or log, then opens a Client. Whatever needs memory is prepared before a fork,
 * since the child of a threaded test may only make async-signal-safe calls.
 */
#include "vxa/tests/agent_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/client.h"

namespace vxa_test {

namespace {

// An exit with 3 gives 3; a death by SIGKILL gives 128 + 9 = 137, the shell's convention, so an
// exit with 137 looks the same.
int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// The array borrows the strings' buffers: binary and args must stay alive and unchanged until the
// exec. It ends in the null pointer execv needs.
std::vector<char*> Argv(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for pid until timeout; -1 when it still runs.
int WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  // The steady clock keeps a change of the wall clock from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return StatusOf(st);
    // A pid that is no child of this process, or was reaped already, also gives -1.
    if (r < 0) return -1;
    // Checked after waitpid, so even a zero timeout notices a process that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A file that cannot be opened reads as "", which the callers here treat as nothing found.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pid, in this namespace, of parent's one child; -1 when there is none.
pid_t OnlyChildOf(pid_t parent) {
  // This file lists children by the thread that forked them; the task named like the process is
  // its main thread, the only one a reaper has.
  const std::string p = std::to_string(parent);
  std::istringstream children(ReadFile("/proc/" + p + "/task/" + p + "/children"));
  long pid = -1;
  if (children >> pid) return static_cast<pid_t>(pid);
  // Without that file: the process whose parent it is.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* e = ::readdir(proc)) {
    // Only the entries of /proc that begin with a digit are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string status = ReadFile(std::string("/proc/") + e->d_name + "/status");
    // The newline at both ends makes the match exact: parent 12 does not match a line for parent
    // 123.
    if (status.find("\nPPid:\t" + p + "\n") != std::string::npos) {
      pid = std::atol(e->d_name);
      break;
    }
  }
  ::closedir(proc);
  return static_cast<pid_t>(pid);
}

}  // namespace

std::string AgentBinary() {
  // An empty variable counts as unset.
  const char* dir = std::getenv("VLM_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : VLM_BINARY_DIR_DEFAULT) +
         "/vxa/host_agent";
}

// The output goes to files rather than pipes, so a program that prints a lot never blocks while
// the test is still writing its input or waiting for its end.
ProcessResult RunAgent(const std::vector<std::string>& args, const std::string& input,
                       const std::string& cwd, std::chrono::seconds timeout) {
  testing_kit::TempDir tmp;
  const std::string out_file = tmp.File("out");
  const std::string err_file = tmp.File("err");
  int in_pipe[2];
  // Without O_CLOEXEC the program would inherit the write end of its own standard input and never
  // see end of file there. dup2 clears the flag on descriptor 0.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string binary = AgentBinary();
  std::vector<char*> argv = Argv(binary, args);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in_pipe[0], 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The output files are open by now, so their paths do not depend on cwd. The binary's path is
    // resolved after this step and must be absolute when cwd is given.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    ::execv(binary.c_str(), argv.data());
    // _exit, not exit: the forked copy must not run the test's exit handlers or flush its buffered
    // output a second time.
    _exit(127);
  }
  ::close(in_pipe[0]);
  size_t done = 0;
  while (done < input.size()) {
    // A pipe may take only part of the data; the next round goes on from done.
    const ssize_t n = ::write(in_pipe[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(in_pipe[1]);
  ProcessResult result;
  result.status = WaitPid(pid, timeout);
  // The status stays -1 for the caller, the process is killed and reaped, and what it printed
  // until then is still returned.
  if (result.status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  result.out = ReadFile(out_file);
  result.err = ReadFile(err_file);
  return result;
}

// Also writes the mount table, a single ext4 root entry, so dir must exist already. The temporary
// stream closes at the end of its statement, hence the file is complete before any agent starts.
std::vector<std::string> SandboxFlags(const std::string& dir) {
  const std::string mounts = dir + "/mounts";
  std::ofstream(mounts) << "/dev/sda1 / ext4 rw 0 0\n";
  return {"--script_job_dir=" + dir + "/jobs/",
          "--conf_dir=" + dir + "/conf/",
          "--script_log_dir=" + dir + "/logs/",
          "--ssl_trusted_certs_dir=" + dir + "/certs",
          "--logrotate_file=" + dir + "/logrotate",
          "--mount_info_source=" + mounts,
          "--watcher_poll_intervals_msec=100",
          "--logtostderr"};
}

std::vector<std::string> TlsFlags() {
  const auto& tls = testing_kit::TlsFixture();
  return {"--ssl_priv_key=" + tls.server_key, "--ssl_pub_key=" + tls.server_cert,
          "--ssl_trusted_cert=" + tls.ca_cert};
}

// Binding without listening is enough to have the kernel pick a port. It is free again on return,
// so another process can take it before the caller does; HoldPort keeps its port instead.
int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks for an ephemeral port; getsockname then tells which one it became.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int HoldPort(int* port) {
  // O_CLOEXEC semantics matter here: a program started later does not inherit the socket, so the
  // caller's close really releases the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(addr);
  // Any failed step closes the socket and leaves *port untouched.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::string& log_file,
                           Namespace pid_namespace)
    : AgentProcess(AgentBinary(), args, log_file, {}, pid_namespace) {}

AgentProcess::AgentProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& log_file, const std::vector<std::string>& extra_env,
                           Namespace pid_namespace)
    : log_file_(log_file) {
  std::vector<char*> argv = Argv(binary, args);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // Extra entries are appended, not merged: for a name already set both entries are passed on, and
  // getenv finds the first.
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  // The pointers are taken only once env_text is complete, because growing the vector moves its
  // strings.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  // The program's start after its fork: only async-signal-safe calls.
  const char* log_path = log_file_.c_str();
  // Runs in the child and does not return. It uses only arrays and strings the parent has finished
  // building.
  auto exec = [&] {
    // A blocked signal mask survives execve; without the reset the program would inherit whatever
    // the starting thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // O_TRUNC drops an earlier run's log, so WaitForLog cannot match old text.
    const int log = ::open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // Its own process group, so that what it starts is killed with it.
    ::setpgid(0, 0);
    ::execve(binary.c_str(), argv.data(), env.data());
    _exit(127);
  };
  // Returns right after the fork, when the program may not have reached its exec yet; callers wait
  // for its port or its log.
  if (pid_namespace == Namespace::kShared) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) exec();
    return;
  }
  // The reaper: process 1 of a new PID namespace, the program its child.
  // It reports the program's inner pid once forked (a byte; the test reads
  // its outer one from /proc), waits for the test's go-ahead, then reaps
  // every process of the namespace, reporting the program's status, and
  // ends when the test's end of the life pipe closes: the kernel then
  // kills whatever is left in the namespace.
  int life[2];
  // Each pipe runs one way: the test writes to life[1] and the reaper polls life[0]; the reaper
  // writes to report[1] and the test reads report[0].
  int report[2];
  if (::pipe2(life, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(life[0]);
    ::close(life[1]);
    throw std::runtime_error("pipe failed");
  }
  // With a null stack the child goes on with a copy of this one, as after fork. SIGCHLD as the
  // exit signal lets a plain waitpid collect it. A new PID namespace needs privileges, so this can
  // fail for an ordinary user.
  const long r = ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (r < 0) {
    for (int fd : {life[0], life[1], report[0], report[1]}) ::close(fd);
    throw std::runtime_error(std::string("clone of a PID namespace failed: ") +
                             std::strerror(errno));
  }
  if (r == 0) {
    // Nothing of the test's but these two ends. A raw clone, as above: the
    // test's other threads may have held the C library's locks at the fork.
    const int in = life[0];
    const int out = report[1];
    // Closes everything from 3 up except the two ends: with 5 and 8 that is 3 to 4, 6 to 7 and 9
    // upwards. The reaper's copy of life[1] must go, or it would hold its own pipe open and never
    // see the test end.
    const unsigned lo = static_cast<unsigned>(std::min(in, out));
    const unsigned hi = static_cast<unsigned>(std::max(in, out));
    // The two checks skip empty ranges, which close_range rejects because their first number
    // exceeds their last.
    if (lo > 3) ::close_range(3, lo - 1, 0);
    if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
    ::close_range(hi + 1, ~0u, 0);
    // Without CLONE_NEWPID the program joins the reaper's namespace as an ordinary process.
    const pid_t child =
        static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (child == 0) {
      ::close(in);
      ::close(out);
      exec();
    }
    char go = 1;
    (void)!::write(out, &go, 1);
    if (child < 0) _exit(1);
    // Nothing is reaped before the test's go-ahead. A program that ends at once stays a zombie
    // until then, so the test still finds its pid in /proc.
    bool started = false;
    for (;;) {
      struct pollfd p = {in, POLLIN, 0};
      // Blocks until the go-ahead, then wakes every 50 ms to look for ended processes.
      const int ready = ::poll(&p, 1, started ? 50 : -1);
      if (ready > 0) {
        char byte;
        const ssize_t n = ::read(in, &byte, 1);
        // End of file means no write end of the life pipe is left. An interrupted read is simply
        // tried again.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) _exit(0);  // the test ended
        started = true;
      }
      if (!started) continue;
      int status = 0;
      // Processes whose parent has ended are handed to process 1, so they are collected here as
      // well; only the program's own status is reported. It waits in the pipe until Wait reads it.
      for (pid_t done; (done = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        if (done == child) (void)!::write(out, &status, sizeof(status));
      }
    }
  }
  reaper_ = static_cast<pid_t>(r);
  ::close(life[0]);
  ::close(report[1]);
  life_ = life[1];
  report_ = report[0];
  char go = 0;
  // The test has closed its copy of report[1], so a reaper that died gives end of file here
  // instead of a read that hangs.
  if (::read(report_, &go, 1) != 1 || go != 1) {
    throw std::runtime_error("the PID namespace's reaper did not start the program");
  }
  // Must come before the byte written next, which allows the reaper to collect the program and its
  // pid to vanish.
  pid_ = OnlyChildOf(reaper_);
  (void)!::write(life_, &go, 1);
}

AgentProcess::~AgentProcess() {
  if (reaper_ > 0) {
    // The namespace ends with its process 1, and with it every process in it.
    ::kill(reaper_, SIGKILL);
    ::waitpid(reaper_, nullptr, 0);
    ::close(life_);
    ::close(report_);
    return;
  }
  // Wait sets pid_ to -1 once it has collected the program, so a pid that may be reused is not
  // signalled. The group kill reaches what the program started; the second kill covers a child
  // that has not yet made its own group.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string AgentProcess::Log() const { return ReadFile(log_file_); }

// Searches the whole log on each round, so text logged before the call counts too.
bool AgentProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look for text that arrived during the final sleep; it also gives a zero timeout one
  // check.
  return Log().find(text) != std::string::npos;
}

// Hands the status out once: afterwards pid() is -1 and further calls return -1 at once. After a
// timeout it can be called again.
int AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaper_ > 0) {
    // The reaper reports the program's wait status once it ended.
    struct pollfd p = {report_, POLLIN, 0};
    int status = 0;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::read(report_, &status, sizeof(status)) != static_cast<ssize_t>(sizeof(status))) {
      return -1;
    }
    pid_ = -1;
    return StatusOf(status);
  }
  const int status = WaitPid(pid_, timeout);
  if (status != -1) pid_ = -1;
  return status;
}

// Every attempt uses a new socket, since one whose connect failed cannot be relied on for another
// try. The server sees the successful probe as a connection that closes without a TLS handshake.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Client Connect(int port, const std::string& service, const std::string& client_key,
               const std::string& client_cert) {
  return Connect(port, service, client_key, client_cert, testing_kit::TlsFixture().ca_cert);
}

namespace {

// Every Connect overload and ConnectTo end here.
Client ConnectHost(const std::string& host, int port, const std::string& service,
                   const std::string& client_key, const std::string& client_cert,
                   const std::string& ca_cert, std::chrono::seconds io_timeout) {
  utils::thrift::ThriftSSLParams params(client_key, client_cert, ca_cert,
                                        apache::thrift::transport::TLSv1_2);
  Client c;
  std::shared_ptr<apache::thrift::transport::TSSLSocket> socket;
  // The key alone decides: when it is empty, client_cert is ignored.
  if (client_key.empty()) {
    // A client that presents no certificate at all.
    auto factory = std::make_shared<utils::thrift::TSSLSocketFactoryWithECDHE>(
        apache::thrift::transport::TLSv1_2, false);
    factory->loadTrustedCertificates(ca_cert.c_str(), nullptr);
    // The client still demands the server's certificate and checks it against ca_cert.
    factory->authenticate(true);
    factory->access(std::make_shared<utils::thrift::IgnoreCommonNameAccessManager>());
    c.factory = factory;
    socket = factory->createSocket(host, port);
  } else {
    auto factory = utils::thrift::GetSSLClientFactory(params);
    if (!factory) throw std::runtime_error("no client factory");
    c.factory = factory;
    socket = factory->createSocket(host, port);
  }
  utils::thrift::ThriftClientTimeoutParams t;
  // Connecting has its own fixed limit; io_timeout, in whole seconds, sets only the send and
  // receive limits.
  t.conn_timeout = 5;
  t.send_timeout = static_cast<int>(io_timeout.count());
  t.recv_timeout = t.send_timeout;
  t.max_recv_timeout = t.send_timeout;
  c.transport = utils::thrift::NewTransport(socket, /*buffered=*/true, false, t, "host_agent",
                                            /*rethrow=*/true);
  // The multiplexed protocol puts the service's name before each call's name, which is how one
  // port serves several services.
  c.protocol = utils::thrift::NewMultiplexedProtocol(c.transport, service);
  return c;
}

}  // namespace

Client Connect(int port, const std::string& service, const std::string& client_key,
               const std::string& client_cert, const std::string& ca_cert,
               std::chrono::seconds io_timeout) {
  return ConnectHost("127.0.0.1", port, service, client_key, client_cert, ca_cert, io_timeout);
}

void KillRecordedProcess(const std::string& pid_file, const std::string& program) {
  const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(pid_file).c_str()));
  // A missing, empty or non-numeric file gives 0. The check also matters because kill with 0 or a
  // negative pid addresses whole groups of processes.
  if (pid <= 0) return;
  std::string argv0 = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // The arguments in cmdline are separated by NUL bytes; this keeps the first. A process that is
  // gone leaves it empty.
  argv0 = argv0.substr(0, argv0.find('\0'));
  // "/x/vxa/host_agent" is compared as "host_agent". Without a slash rfind gives npos, and npos +
  // 1 wraps to 0, so the whole name is compared.
  if (argv0.substr(argv0.rfind('/') + 1) == program) ::kill(pid, SIGKILL);
}

Client Connect(int port, const std::string& service, std::chrono::seconds io_timeout) {
  const auto& tls = testing_kit::TlsFixture();
  return Connect(port, service, tls.client_key, tls.client_cert, tls.ca_cert, io_timeout);
}

Client ConnectTo(const std::string& host, int port, const std::string& service,
                 std::chrono::seconds io_timeout) {
  const auto& tls = testing_kit::TlsFixture();
  return ConnectHost(host, port, service, tls.client_key, tls.client_cert, tls.ca_cert,
                     io_timeout);
}

}  // namespace vxa_test

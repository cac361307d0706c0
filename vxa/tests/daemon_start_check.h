// What the caller of a daemonized start of host_agent or boot_agent may rely
// on once the start returned 0, checked over many starts in a row.
//
// CheckDaemonizedStarts runs `rounds` starts of binary, one after the
// other, inside a private PID namespace (testing/namespaces.h), each on a
// port nothing listened on a moment before (args_for_port gives the start's
// flags). When a start has returned 0: the port accepts a TCP connection,
// `pgrep -x <name>` names exactly one process and, when lock_file is not
// empty, the lock file holds that process's pid. The daemon is then killed
// and reaped (the namespace's first process inherits it) before the next
// start; the namespace has a /dev/shm of its own. The result is "" or the
// first fault, naming its round; a namespace that cannot be made is
// reported as such.
// Header-only: only the two programs' start-up tests include it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "vxa/tests/agent_process.h"

namespace vxa_test {

// True when a TCP connection to 127.0.0.1:port is accepted now (one try).
inline bool AcceptsNow(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// What `command` prints on standard output.
inline std::string OutputOf(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string CheckDaemonizedStarts(
    const std::string& binary, const std::string& name,
    const std::function<std::vector<std::string>(int port)>& args_for_port,
    const std::string& lock_file, const std::string& log_dir, int rounds) {
  std::string fault;
  const std::string why = testing_kit::RunInPrivatePidNamespace(
      [&]() -> std::string {
        // host_agent's start-up sweeps the Oracle query segments that no
        // helper it can see writes; in this namespace it sees none of the
        // host's, so it gets a shared-memory directory of its own rather
        // than take the segments of another test's statements.
        const std::string shm = testing_kit::MountTmpfs("/dev/shm", 01777);
        if (!shm.empty()) return shm;
        for (int round = 0; round < rounds; ++round) {
          const std::string at = "round " + std::to_string(round) + ": ";
          const int port = UnusedPort();
          int status;
          std::string caller_log;
          {
            AgentProcess start(binary, args_for_port(port),
                               log_dir + "/start" + std::to_string(round) + ".log", {});
            status = start.Wait(std::chrono::seconds(120));
            caller_log = start.Log();
          }
          // Everything is looked at before anything else happens.
          const bool accepts = status == 0 && AcceptsNow(port);
          const std::string pgrep = OutputOf("pgrep -x " + name);
          std::string lock;
          if (!lock_file.empty()) testing_kit::ReadWholeFile(lock_file, &lock);
          const pid_t daemon = static_cast<pid_t>(std::atoi(pgrep.c_str()));
          if (daemon > 0) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, nullptr, 0);
          }
          if (status != 0) return at + "the start ended with " + std::to_string(status) + ": " +
                                  caller_log;
          if (!accepts) return at + "the port did not accept a connection yet";
          if (daemon <= 0 || pgrep != std::to_string(daemon) + "\n") {
            return at + "pgrep -x " + name + " printed \"" + pgrep + "\"";
          }
          if (!lock_file.empty() && lock != std::to_string(daemon) + "\n") {
            return at + "the lock file holds \"" + lock + "\", the daemon is " +
                   std::to_string(daemon);
          }
        }
        return "";
      },
      &fault);
  if (!why.empty()) return "no private PID namespace: " + why;
  return fault;
}

}  // namespace vxa_test

// Private mount namespaces for tests that must put files at fixed system
// paths (tool directories, home directories, /etc/velmor, ...) without
// touching the machine's own.
//
// EnterPrivateMountNamespace() moves the calling process into a new mount
// namespace and makes every mount in it private, so nothing mounted later
// propagates back to the host. unshare(CLONE_NEWNS) needs root and fails in a
// process with more than one thread: call it first thing in a test binary
// (SetUpTestSuite, before anything starts a thread). MountTmpfs() then
// shadows a directory with an empty tmpfs, in this namespace only.
// Both return "" on success, else why (a test skips with that text).
// EnterPrivateMountNamespaceWithTestUsers() is the start of a test that needs
// both the suite's throwaway users (testing/test_users.h) and a namespace of
// its own: EnsureTestUsers(), then, when that succeeded,
// EnterPrivateMountNamespace(); "" or the first failure's why.
//
// RunInPrivatePidNamespace(body, &text) runs body in a forked child that is
// process 1 of a new PID namespace with its own mount namespace and a fresh
// /proc, so ps and /proc show only the processes body starts. It works from
// a test process with threads (the namespaces are made in the child); it
// first waits up to 2 s for the caller to be its process's only thread, since
// a thread that holds a C library lock at the fork (the time zone's, which
// every log line takes) would leave body waiting on it for ever. When
// body returns, the namespace ends and the kernel kills every process left
// in it. The text body returns comes back in *text; the call returns "" when
// body ran to its end, else why not (not root, unshare failed, the child
// died).
//
// EnterPrivateNetworkNamespace() moves the calling thread into a new
// network namespace with its loopback up, so that what a test listens on,
// connects to and starts from then on (its threads and child processes
// inherit the namespace; threads started before stay where they were) is
// out of the namespace the suite runs in: ports, addresses and routes there
// are seen by no other test. A daemon under test is started after it; the
// call is idempotent for a thread already in such a namespace. "" or why
// not (a test skips with that text).
//
// VethNamespace makes a namespace of its own for a test's clients, joined by
// a veth pair to the calling thread's namespace, which must be one that
// EnterPrivateNetworkNamespace() made (else error() says so): both ends, their
// addresses and routes stay out of the namespace the suite runs in. The pair
// has a /30 of 10.0.0.0/8 (10.0.<n>.0/30 for the process's n-th pair, n
// counted modulo 256, so that each is a network of its own, unless
// Options::block names one) and a /64 of fd00::/8 (addresses added without duplicate
// detection, usable at once; fd00:766c:<n>::/64 unless Options::prefix6
// names one), so that a test reaches its daemon from a non-loopback address
// of either family with no traffic leaving the machine. Each of
// Options::local_ranges (IPv4 or IPv6 networks, "10.128.0.0/18",
// "fd00:7000::/35"; outside the pair's own) is the namespace's own whole (a
// local route: a socket there binds any of its addresses, an IPv6 one with
// IPV6_FREEBIND) and routed to it from the near side, so one client can
// speak from thousands of addresses. error() is "" when it was made, else why (a
// test skips with that text); the pair and the namespace go on destruction.
// RunInside(body) runs body on a thread of its own inside the namespace
// (sockets made there, and processes forked there, belong to it) and returns
// once body did. SetInsideLinkUp(false) takes the namespace's end of the
// pair down, so that every packet between the two is dropped while sockets
// on both sides stay open.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_kit {

std::string EnterPrivateMountNamespace();
std::string EnterPrivateMountNamespaceWithTestUsers();

// Creates path when missing and mounts a tmpfs on it with the given mode,
// owned by uid:gid.
std::string MountTmpfs(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);

std::string RunInPrivatePidNamespace(const std::function<std::string()>& body, std::string* text);

// Waits until process pid shows name as the first word of its command line
// (a started program's arguments are in place only a moment after its exec
// began) or has ended, at most timeout_ms; false only when the time ran out.
bool WaitForProcessName(pid_t pid, const std::string& name, int timeout_ms = 10000);

std::string EnterPrivateNetworkNamespace();

class VethNamespace {
 public:
  struct Options {
    std::string block;    // the pair's IPv4 /30, its first address ("10.2.0.4")
    std::string prefix6;  // the pair's IPv6 /64, its prefix ("fd00:766c:93:1::")
    std::vector<std::string> local_ranges;
  };
  VethNamespace() : VethNamespace(Options()) {}
  explicit VethNamespace(const Options& options);
  ~VethNamespace();
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  const std::string& error() const { return error_; }
  // The near side's address of the pair, and the namespace's (IPv4, IPv6).
  const std::string& host_address() const { return host_address_; }
  const std::string& inside_address() const { return inside_address_; }
  const std::string& host_address6() const { return host_address6_; }
  const std::string& inside_address6() const { return inside_address6_; }
  // "" or why body could not run inside.
  std::string RunInside(const std::function<void()>& body) const;
  std::string SetInsideLinkUp(bool up) const;

 private:
  std::string Make(const Options& options);

  int near_ = -1;  // the near side's namespace
  int far_ = -1;   // the namespace's own
  std::string host_link_;
  std::string inside_link_;
  std::string host_address_;
  std::string inside_address_;
  std::string host_address6_;
  std::string inside_address6_;
  std::string error_;
  bool linked_ = false;
};

}  // namespace testing_kit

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
// a test process with threads (the namespaces are made in the child). When
// body returns, the namespace ends and the kernel kills every process left
// in it. The text body returns comes back in *text; the call returns "" when
// body ran to its end, else why not (not root, unshare failed, the child
// died).
//
// VethNamespace makes a network namespace joined to this one by a veth pair
// (its own /30 of 10.0.0.0/8, unique to the process and the pair), so that a
// test reaches a daemon from a non-loopback address with no traffic leaving
// the machine. error() is "" when it was made, else why (a test skips with
// that text); it is deleted, with its pair, on destruction. RunInside(body)
// runs body on a thread of its own inside the namespace (sockets made there
// belong to it) and returns once body did. SetInsideLinkUp(false) takes the
// namespace's end of the pair down, so that every packet between the two
// is dropped while sockets on both sides stay open.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testing_kit {

std::string EnterPrivateMountNamespace();
std::string EnterPrivateMountNamespaceWithTestUsers();

// Creates path when missing and mounts a tmpfs on it with the given mode,
// owned by uid:gid.
std::string MountTmpfs(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);

std::string RunInPrivatePidNamespace(const std::function<std::string()>& body, std::string* text);

class VethNamespace {
 public:
  VethNamespace();
  ~VethNamespace();
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  const std::string& error() const { return error_; }
  // This side's address of the pair, and the namespace's.
  const std::string& host_address() const { return host_address_; }
  const std::string& inside_address() const { return inside_address_; }
  // "" or why body could not run inside.
  std::string RunInside(const std::function<void()>& body) const;
  std::string SetInsideLinkUp(bool up) const;

 private:
  std::string name_;
  std::string host_link_;
  std::string inside_link_;
  std::string host_address_;
  std::string inside_address_;
  std::string error_;
  bool made_ = false;
};

}  // namespace testing_kit

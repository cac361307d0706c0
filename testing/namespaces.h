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
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_kit {

std::string EnterPrivateMountNamespace();

// Creates path when missing and mounts a tmpfs on it with the given mode,
// owned by uid:gid.
std::string MountTmpfs(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);

}  // namespace testing_kit

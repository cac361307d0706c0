// The process environment as the runners read it and the one writer that may
// change it while other threads run.
//
// A thread that forks while another is inside setenv(3) can hand its child an
// environ array that is being reallocated: the child's execve then fails
// (EFAULT) or passes garbage. So every change of the environment after
// start-up goes through SetProcessEnvironmentVariable, and every runner takes
// the child's environment from SnapshotEnvironment before it forks; both hold
// one process-wide mutex. The snapshot copies the array of pointers (the C
// library never frees the strings setenv makes), null-terminated, so it stays
// valid after the lock is released.
//
// Nothing of the suite's programs calls the setter from a request thread:
// child environments are passed explicitly (the SAP HANA connection process,
// for one, sets SECUDIR in its own single-threaded process). The setter stays
// for a change a program must make while other threads run.
#pragma once

#include <string>
#include <vector>

namespace utils {

// setenv(name, value, 1) under the environment mutex: 0, or -1 with errno.
int SetProcessEnvironmentVariable(const std::string& name, const std::string& value);

// The current environ entries, null-terminated.
std::vector<char*> SnapshotEnvironment();

}  // namespace utils

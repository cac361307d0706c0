// The start-up sweep of the Oracle query channel: segments that statement
// runs of an earlier host_agent left behind (it died during a run, so nothing
// removed them; they belong to the Oracle user and stay until reboot).
//
// A channel segment is a regular file in the shared-memory directory whose
// name is one of the query prefixes (kQuerySharedMemoryPrefixes) followed by
// "OraMem"; its base name is the name without a trailing "STR" or "ENVVARS".
// A segment is left alone when a live helper writes it: a process whose
// executable is the helper program (the same file, by device and inode),
// whose command line names the segment's base name after
// "--shared_memory_name", and that runs as the segment's owner (a helper
// whose command line cannot be read, as in the middle of its exec, keeps
// every segment of its owner). Every other
// channel segment is removed (unlinkat on the directory's descriptor); other
// names are never touched. One INFO line gives the number removed.
//
// Meant for host_agent's start-up, before any statement of its own runs; it
// keeps no state. The directories and the helper path are parameters for
// tests; production passes the defaults.
#pragma once

#include <cstddef>
#include <string>

#include "vxa/oracle/channel/query_names.h"

namespace oracle {

// Whether name is a channel segment name; *base gets its base name.
bool ChannelSegmentBase(const std::string& name, std::string* base);

// Removes the leftover segments as above; returns how many it removed.
size_t RemoveLeftoverSegments(const std::string& shm_dir = "/dev/shm",
                              const std::string& proc_dir = "/proc",
                              const std::string& helper_path = kOracleBinaryPath);

}  // namespace oracle

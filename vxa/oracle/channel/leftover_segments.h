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
// "--shared_memory_name", and that runs as the segment's owner. A helper
// whose command line reads empty (as in the middle of its exec) is read once
// more after the others; when it still reads empty, every segment of its
// owner is kept. A helper whose command line names no segment writes none.
//
// The scan of the process list has one budget for all of it, whatever the
// number of processes: it runs on a thread of its own, and at the budget's
// end the sweep goes on without it (a read that blocks, on a process another
// user controls, holds up only that thread). A process the scan has not
// finished with by then counts as a helper that could not be read, so the
// segments of its owner are kept. One WARNING gives the number of segments
// kept that way, and one INFO line the number removed (unlinkat on the
// directory's descriptor); other names are never touched.
//
// Meant for host_agent's start-up, before any statement of its own runs and
// while no other host_agent serves; it keeps no state. The directories, the
// helper path and the budget are parameters for tests; production passes
// the defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "vxa/oracle/channel/query_names.h"

namespace oracle {

// The whole scan of the process list takes at most about this long.
constexpr std::chrono::milliseconds kLeftoverScanBudget{1000};

// Whether name is a channel segment name; *base gets its base name.
bool ChannelSegmentBase(const std::string& name, std::string* base);

// Removes the leftover segments as above; returns how many it removed.
size_t RemoveLeftoverSegments(const std::string& shm_dir = "/dev/shm",
                              const std::string& proc_dir = "/proc",
                              const std::string& helper_path = kOracleBinaryPath,
                              std::chrono::milliseconds budget = kLeftoverScanBudget);

}  // namespace oracle

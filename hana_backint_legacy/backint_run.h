// The run of one hana_backint_legacy call after the start-up checks: mount
// the configured volumes, make the request named by -f and hand it the input,
// begin snapshots of the volumes a backup or delete writes to, run the
// request, report the outcome to the cluster, end the snapshots, verify the
// effect (three attempts, 2 s and 4 s apart) and write the output.
//
// Result: the exit status. 0 after the output was written; -1 for every
// failure the run detects (no output is written); the mounting code when
// mounting failed. When a later snapshot cannot begin, the snapshots already
// begun are ended (their heartbeats stopped and their references removed)
// before the run fails. A backup whose metadata could not be stored (output
// "#ERROR") sends the failure report for the status volume, as the start-up
// failures do. The request's own failures of single objects are result
// lines of a successful run.
// Log source "hana_backint_legacy". Main thread only.
#pragma once

#include <cstdint>

#include "hana_backint_legacy/mount_volumes.h"
#include "hana_backint_legacy/startup.h"

namespace backint {

int32_t RunBackint(const CommandLine& options, RunContext* context,
                   const Mounter& mounter = Mounter());

}  // namespace backint

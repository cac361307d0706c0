// User scripts that the cluster runs on the host by token.
//
// execute starts a script in the background under a token chosen by the
// caller, signal sends a signal to a token's script, status reports whether
// it still runs and how it ended. Nothing is kept in memory between calls: a
// token is known only through its mapping file, script_job_dir + "/" + token,
// holding the PID in decimal. The script's output goes to a run log that
// status appends, under a header line, to the main script log once it finds
// the script ended.
//
// Contract:
// - A token is a plain file name (not empty, not "." or "..", no "/"); the
//   log tag naming a default run log holds no "/"; log_file and
//   script_log_subdir hold no ".." component; as_user must exist and not
//   start with "-". execute refuses other names before touching anything;
//   signal and status treat such a token as unmapped.
// - execute looks up, starts and records a token under one process-wide
//   lock, so concurrent executes of a token start one process; the mapping
//   is written to a temporary file and renamed into place.
// - A mapping whose PID is an unreaped child of this agent is trusted (the
//   PID cannot have been reused). Otherwise (after a restart) it is trusted
//   only while /proc shows a process of that PID that started no later than
//   the mapping was written; a mapping that does not
//   parse, holds a PID below 1, names a vanished process or a reused PID is
//   dropped by the lookup. Such a PID is never signalled.
// - signal and status always answer OK; execute answers errors through its
//   response status. None of them throws.
// - A script log subdirectory for a run as another user is 0750 and owned by
//   that user; directories created for a log file are 0755.
#pragma once

#include <sys/types.h>

#include <string>

#include "agent_admin_types.h"
#include "vxa/backup_agent_helper.h"

namespace vxa {
namespace BackupAgentCommon {

void execute(ProcessExecuteResponse& response, const ProcessExecuteRequest& request,
             const BackupAgentScriptOptions& options);

void signal(ProcessSignalResponse& response, const ProcessSignalRequest& request,
            const BackupAgentScriptOptions& options);

void status(ProcessStatusResponse& response, const ProcessStatusRequest& request,
            BackupAgentScriptOptions& options);

// The token's PID (1 or more), or -1 when it has no usable mapping.
int32_t getPid(std::string token, const BackupAgentScriptOptions& options);

// Deletes the token's mapping file.
void removePidMapping(std::string token, const BackupAgentScriptOptions& options);

// Appends a header line and the run log to the main log (created 0644 when
// missing) under options.main_log_mutex. 0 or the failing step's negative
// errno.
int appendLogToMainLog(const std::string& run_log, const std::string& main_log,
                       BackupAgentScriptOptions& options);

// True when token is a plain file name.
bool IsValidToken(const std::string& token);
// True when path has no ".." component.
bool HasNoParentComponent(const std::string& path);

}  // namespace BackupAgentCommon
}  // namespace vxa

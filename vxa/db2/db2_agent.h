// db2::Db2Agent: the Db2 discovery agent of host_agent, owned by the shared
// helper. It finds Db2 by running Db2's own tools and reading the instance's
// node configuration; it talks to no database and keeps no state, so its
// const operations may run on any number of threads at once.
//
// The instance is named by the connection record's user name, which is also
// the operating-system user the instance belongs to. Before any command runs
// that name must be made only of letters, digits, '_', '-' and '.', must not
// start with '-', must name an existing user and must not be root; any other
// name fails with a generic status naming it.
//
// What db2ls prints comes from the instance owner's installation and is
// untrusted. Commands run without a shell, each bounded by its time-out
// flag (its process group killed at the deadline):
//   db2ls                                   (db2ls_cmd_timeout_sec)
//     as the instance owner, with HOME, USER, LOGNAME and a fixed PATH, no
//     login profile: the first executable db2ls in <home>/sqllib/bin,
//     <home>/sqllib/install, /usr/local/bin, /usr/bin, /bin;
//   <install>/bin/db2ilist                  (db2ilist_cmd_timeout_sec)
//   <install>/bin/db2 list db directory     (listdbdirectory_cmd_timeout_sec)
//     with DB2INSTANCE=<user>; these two run as root only when every
//     component of the program's path is root's and writable by no one else
//     (platform::RunProgramFromUntrustedPath), and otherwise as the instance
//     owner with the owner's environment.
// A command that cannot run, or ends with status s (a signal n: 128 + n),
// gives the errno status "Failed to execute <command>. Error: <-|s|>" (the
// command's control bytes shown as '?', as in every log line here that
// quotes a path db2ls printed or a line a tool wrote).
//
// One discovery (the handler's call) has one deadline for all its tool runs,
// flag db2_discovery_timeout_sec (default 120, at least 1), given to the
// operations below as their DiscoveryBounds: each run keeps its own time-out
// flag within the time left (counted in whole seconds, rounded up, as the
// runner counts), and a run that would start, or that ends, past the
// deadline fails the discovery with "Db2 discovery ran past its deadline of
// <n> seconds at <program>". db2ls may list at most kMaxInstallPaths
// distinct installation paths (each listed again is passed over); more
// fails the discovery too. Either failure is also kept in the bounds, so
// the handler reports it even where it passes over other failures. The
// operations called without bounds run each tool under its own flag alone. The
// home directory is the user's password-database entry;
// <home>/sqllib/db2nodes.cfg is opened without following a link and without
// blocking (a FIFO at its name fails at once), and must be a regular file
// owned by that user, of at most 1 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <gflags/gflags.h>

#include "agent_saphana_types.h"
#include "utils/status.h"
#include "vxa/db2/db2_agent_parser.h"

DECLARE_int32(db2ls_cmd_timeout_sec);
DECLARE_int32(db2ilist_cmd_timeout_sec);
DECLARE_int32(listdbdirectory_cmd_timeout_sec);
DECLARE_int32(inst_home_dir_cmd_timeout_sec);
DECLARE_int32(db2_discovery_timeout_sec);

namespace db2 {

// The bounds of one discovery: its deadline and, once a bound was passed,
// the failure that ended it. Used by one call (one thread) at a time.
class DiscoveryBounds {
 public:
  // The deadline is flag db2_discovery_timeout_sec (at least 1) from now.
  DiscoveryBounds();
  explicit DiscoveryBounds(std::chrono::milliseconds within);

  // Before a run of program whose own bound is own_seconds (0: none): the
  // seconds it may take, or 0 with the discovery failed when the deadline
  // has passed.
  uint32_t SecondsForRun(uint32_t own_seconds, const std::string& program);
  // After the run: false, with the discovery failed, when it ended past the
  // deadline.
  bool RanInTime(const std::string& program);

  void Fail(const utils::Status& failure) { failure_ = failure; }
  bool failed() const { return !failure_.ok(); }
  const utils::Status& failure() const { return failure_; }

 private:
  void FailAt(const std::string& program);

  const std::chrono::steady_clock::time_point deadline_;
  const int64_t seconds_;
  utils::Status failure_ = utils::Status::OK();
};

class Db2Agent {
 public:
  Db2Agent() = default;
  Db2Agent(const Db2Agent&) = delete;
  Db2Agent& operator=(const Db2Agent&) = delete;

  // The user-name rule above; OK or the refusal.
  utils::Status ValidateConnectionProperties(const vxa::Db2ConnectionProperties& props) const;

  // Appends the installation paths db2ls lists for the instance owner, each
  // once.
  utils::Status GetDb2InstalledPaths(const vxa::Db2ConnectionProperties& props,
                                     std::vector<std::string>* install_paths,
                                     DiscoveryBounds* bounds = nullptr) const;

  // The first installation (in list order) whose db2ilist names instance,
  // ignoring case; "Install path not found for the given instance name: "
  // + instance when none does.
  utils::Status getInstanceInstallPath(const std::string& instance,
                                       const std::vector<std::string>& install_paths,
                                       std::string* install_path, bool* found,
                                       DiscoveryBounds* bounds = nullptr) const;

  // Appends one map per database of the instance's system database directory.
  utils::Status GetAllDatabases(const vxa::Db2ConnectionProperties& props,
                                const std::string* install_path,
                                std::vector<DatabaseMap>* databases,
                                DiscoveryBounds* bounds = nullptr) const;

  // The instance owner's home directory.
  utils::Status GetInstanceHomeDirectory(const vxa::Db2ConnectionProperties& props,
                                         std::string* home_dir) const;

  // Partition number to host name, from <home_dir>/sqllib/db2nodes.cfg.
  utils::Status GetPartitionHostMap(std::string home_dir,
                                    std::unordered_map<std::string, std::string>* partition_hosts) const;
};

}  // namespace db2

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
// gives the errno status "Failed to execute <command>. Error: <-|s|>". The
// home directory is the user's password-database entry;
// <home>/sqllib/db2nodes.cfg is opened without following a link and without
// blocking (a FIFO at its name fails at once), and must be a regular file
// owned by that user, of at most 1 MiB.
#pragma once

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

namespace db2 {

class Db2Agent {
 public:
  Db2Agent() = default;
  Db2Agent(const Db2Agent&) = delete;
  Db2Agent& operator=(const Db2Agent&) = delete;

  // The user-name rule above; OK or the refusal.
  utils::Status ValidateConnectionProperties(const vxa::Db2ConnectionProperties& props) const;

  // Appends the installation paths db2ls lists for the instance owner.
  utils::Status GetDb2InstalledPaths(const vxa::Db2ConnectionProperties& props,
                                     std::vector<std::string>* install_paths) const;

  // The first installation (in list order) whose db2ilist names instance,
  // ignoring case; "Install path not found for the given instance name: "
  // + instance when none does.
  utils::Status getInstanceInstallPath(const std::string& instance,
                                       const std::vector<std::string>& install_paths,
                                       std::string* install_path, bool* found) const;

  // Appends one map per database of the instance's system database directory.
  utils::Status GetAllDatabases(const vxa::Db2ConnectionProperties& props,
                                const std::string* install_path,
                                std::vector<DatabaseMap>* databases) const;

  // The instance owner's home directory.
  utils::Status GetInstanceHomeDirectory(const vxa::Db2ConnectionProperties& props,
                                         std::string* home_dir) const;

  // Partition number to host name, from <home_dir>/sqllib/db2nodes.cfg.
  utils::Status GetPartitionHostMap(std::string home_dir,
                                    std::unordered_map<std::string, std::string>* partition_hosts) const;
};

}  // namespace db2

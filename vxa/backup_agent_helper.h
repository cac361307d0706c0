// The settings and the shared state of host_agent's six request handlers.
//
// vxa::BackupAgentOptions is the plain record that start-up fills from flags
// (BackupAgentOptionsFromFlags). vxa::BackupAgentHelper is made exactly once
// from it, always through std::shared_ptr, and every handler holds a copy of
// that pointer. Its members are reached directly. All of them are fixed after
// construction except the four mount fields (nas_mount_paths,
// vfs_mount_paths, mount_paths_updated_at, blacklist_paths), which are
// written only with mount_paths_lock held exclusively and read with it held
// shared; the members with inner state (statistics collector, caches, CPU
// limiter, database agents) guard it themselves. Construction starts the
// members' threads; destruction, in reverse member order, stops them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/filesystem_interface.h"
#include "utils/shared_mutex.h"
#include "vxa/backup_agent_dir_manager.h"
#include "vxa/backup_agent_fd_cache.h"
#include "vxa/backup_agent_stats.h"
#include "vxa/cpu_limiter.h"
#include "vxa/db2/db2_agent.h"
#include "vxa/dependencies.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/saphana/sap_hana_agent.h"

namespace vxa {

struct BackupAgentOptions {
  std::string ssl_pub_key;
  std::string conf_dir;
  std::string script_log_dir;
  std::string script_log_file;
  std::string script_job_dir;
  int32_t stats_seconds = 0;
  int32_t compression_type = 0;  // a utils::SDCompType value
  int32_t dir_cache_item_lifetime = 0;
  int32_t global_dir_cache_size = 0;
  int32_t fd_manager_cache_item_lifetime = 0;
  int32_t fd_manager_cache_size = 0;
  int32_t fd_cache_item_lifetime = 0;
  int32_t fd_cache_size = 0;
  std::string ssl_trusted_certs_dir;
};

// The options record from the current flag values (ssl_pub_key, conf_dir,
// script_log_dir, script_log_file, script_job_dir, stats_seconds,
// compression_type_for_backup_agent, the six cache flags and
// ssl_trusted_certs_dir).
BackupAgentOptions BackupAgentOptionsFromFlags();

// What the user-script calls need; main_log_mutex serialises appends to the
// main script log.
struct BackupAgentScriptOptions {
  BackupAgentScriptOptions(std::string log_dir, std::string log_file, std::string job_dir)
      : script_log_dir(std::move(log_dir)),
        script_log_file(std::move(log_file)),
        script_job_dir(std::move(job_dir)) {}

  const std::string script_log_dir;
  const std::string script_log_file;
  const std::string script_job_dir;
  std::mutex main_log_mutex;
};

class BackupAgentHelper {
 public:
  // With CPU throttling on (flag enable_cpu_throttling) a limiter is made
  // from flag cpu_limit; when that fails, "Failed to initialize cpu limiter,
  // hence running without cpu throttling" is logged at ERROR and the helper
  // goes on without one. The mount lists start from the host's mount table
  // (empty when it cannot be read).
  explicit BackupAgentHelper(
      const BackupAgentOptions& options,
      std::shared_ptr<utils::filesystem::FileSystemInterface> file_system =
          Dependencies::Get()->fs);
  BackupAgentHelper(const BackupAgentHelper&) = delete;
  BackupAgentHelper& operator=(const BackupAgentHelper&) = delete;

  const BackupAgentOptions options;
  const std::shared_ptr<utils::filesystem::FileSystemInterface> file_system;
  StatsCollector stats_collector;
  BackupAgentScriptOptions script_options;
  BackupAgentBatchedDirManagerFactory dir_manager_factory;
  BackupAgentFDCacheManager fd_cache_manager;
  std::unique_ptr<db2::Db2Agent> db2_agent;
  std::shared_ptr<oracle::OracleAgent> oracle_agent;
  std::unique_ptr<CpuLimiter> cpu_limiter;
  std::vector<std::string> nas_mount_paths;
  std::vector<std::string> vfs_mount_paths;
  utils::SharedMutex mount_paths_lock;
  std::chrono::steady_clock::time_point mount_paths_updated_at;
  std::unique_ptr<saphana::SapHanaAgent> sap_hana_agent;
  std::vector<std::string> blacklist_paths;
};

}  // namespace vxa

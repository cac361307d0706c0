#include "vxa/sap_agent_upgrade.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "utils/file_rewrite.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "vxa/dependencies.h"

namespace vxa {

const char kSapHanaDirName[] = "sap_hana";
const char kHanaBootstrapFileName[] = "hana_bootstrap";
const char kHanaAgentBinaryName[] = "hana_agent";
const char kHanaBackintBinaryName[] = "hana_backint";
const char kHanaRestoreBinaryName[] = "hana_restore.pex";
const char kSapHanaProgramsDir[] = "/usr/bin/velmor/sap_hana_v2";

namespace {

constexpr size_t kProgramChunk = 1 << 20;

struct SapProgram {
  const char* name;
  std::string path;
  bool wanted;
  const std::string* content;
  const char* missing_text;
  const char* chmod_text;
  const char* remove_text;
};

// The four programs in the order every routine handles them.
std::vector<SapProgram> SapPrograms(const DeployBackupAgentRequest& request,
                                    const BootstrapAgentOptions& options) {
  const std::string sap_dir = options.bin_dir + "/" + kSapHanaDirName;
  return {
      {kHanaBootstrapFileName, sap_dir + "/" + kHanaBootstrapFileName,
       request.__isset.hana_bootstrap_binary, &request.hana_bootstrap_binary,
       "SAP bootstrap agent binary does not exist on the host",
       "Failed to set SAP HANA bootstrap binary permissions.",
       "Removing SAP HANA bootstrap agent binary "},
      {kHanaAgentBinaryName, sap_dir + "/" + kHanaAgentBinaryName, request.__isset.hana_agent_binary,
       &request.hana_agent_binary, "SAP agent binary does not exist on the host",
       "Failed to set SAP HANA agent binary permissions.", "Removing SAP HANA agent binary "},
      {kHanaBackintBinaryName, std::string(kSapHanaProgramsDir) + "/" + kHanaBackintBinaryName,
       request.__isset.hana_backint_binary, &request.hana_backint_binary,
       "SAP HANA backint binary does not exist on the host",
       "Failed to set SAP HANA backint binary permissions.", "Removing SAP HANA backint binary "},
      {kHanaRestoreBinaryName, std::string(kSapHanaProgramsDir) + "/" + kHanaRestoreBinaryName,
       request.__isset.hana_restore_binary, &request.hana_restore_binary,
       "SAP HANA restore binary does not exist on the host",
       "Failed to set SAP HANA restore binary permissions.", "Removing SAP HANA restore binary "},
  };
}

std::string ErrnoText(int e) { return std::string(strerror(e < 0 ? -e : e)); }

// Writes content as a new program at path.
utils::Status WriteHanaAgentFile(const std::string& content, const std::string& path) {
  CLOG(INFO) << "Writing content to HANA agent file: " << path;
  return ReplaceProgramFile(content, path, 0755);
}

}  // namespace

utils::Status ReplaceProgramFile(const std::string& content, const std::string& path,
                                 unsigned mode) {
  size_t offset = 0;
  // The program streams from the request's bytes in chunks, so nothing of
  // it is copied on the way to the disk.
  const utils::filesystem::ChunkSource source = [&](char* buffer, size_t capacity) -> int64_t {
    const size_t n = std::min({capacity, kProgramChunk, content.size() - offset});
    memcpy(buffer, content.data() + offset, n);
    offset += n;
    return static_cast<int64_t>(n);
  };
  utils::filesystem::RewriteOptions options;
  options.mode = mode;
  const int r = utils::filesystem::RewriteFileFromSource(
      path, source, options, Dependencies::Get()->fs.get());
  if (r != 0) {
    const std::string msg = "Unable to write to file: " + path;
    CLOG(ERROR) << msg << ": " << ErrnoText(r);
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  // The program just written supersedes whatever upload was staged for it:
  // a later deploy must not rename that older upload over it.
  DiscardStagedProgram(path);
  return utils::Status::OK();
}

std::vector<std::pair<std::string, bool>> SapProgramTargets(const DeployBackupAgentRequest& request,
                                                            const BootstrapAgentOptions& options) {
  std::vector<std::pair<std::string, bool>> targets;
  for (const SapProgram& p : SapPrograms(request, options)) targets.emplace_back(p.path, p.wanted);
  return targets;
}

utils::Status VerifySapAgentBinaries(const DeployBackupAgentRequest& request,
                                     const BootstrapAgentOptions& options) {
  for (const SapProgram& p : SapPrograms(request, options)) {
    if (!p.wanted) continue;
    const std::string file = ProgramToCheck(p.path);
    bool exists = false;
    errno = 0;
    const int r = utils::filesystem::Exists(file, &exists);
    if (r != 0 || !exists) {
      CLOG(ERROR) << p.missing_text << ": " << ErrnoText(errno);
      return utils::Status::FromErrnoExcepshun(r, p.missing_text);
    }
    const int e = SetProgramMode(file, 0755);
    if (e != 0) {
      CLOG(ERROR) << p.chmod_text << ": " << ErrnoText(e);
      return utils::Status::FromErrnoExcepshun(e, p.chmod_text);
    }
  }
  return utils::Status::OK();
}

utils::Status CreateSapDirectoriesIfNotExist(const BootstrapAgentOptions& options) {
  const auto& fs = Dependencies::Get()->fs;
  for (const std::string& dir :
       {options.bin_dir + "/" + kSapHanaDirName, std::string(kSapHanaProgramsDir)}) {
    const int r = fs->CreateDirectories(dir);
    CLOG(INFO) << "Creating directory: " << dir;
    if (r != 0) {
      const std::string msg = "Could not create directory: " + dir;
      CLOG(ERROR) << msg;
      return utils::Status::FromErrnoExcepshun(r, msg);
    }
  }
  return utils::Status::OK();
}

utils::Status upgradeSapAgentBinaries(const DeployBackupAgentRequest& request,
                                      const BootstrapAgentOptions& options) {
  CLOG(INFO) << "Beginning SAP HANA Agent upgrade";
  utils::Status status = CreateSapDirectoriesIfNotExist(options);
  if (!status.ok()) return status;
  for (const SapProgram& p : SapPrograms(request, options)) {
    if (!p.wanted) continue;
    status = WriteHanaAgentFile(*p.content, p.path);
    if (!status.ok()) return status;
  }
  CLOG(INFO) << "Finished SAP HANA Agent upgrade";
  return utils::Status::OK();
}

utils::Status RemoveSapAgentBinaries(const BootstrapAgentOptions& options,
                                     RemoveAgentBinariesResponse* response) {
  const auto& fs = Dependencies::Get()->fs;
  const std::vector<SapProgram> programs = SapPrograms(DeployBackupAgentRequest(), options);
  for (const SapProgram& p : programs) response->removed_binaries_path_map[p.name] = p.path;
  for (const SapProgram& p : programs) {
    CLOG(INFO) << p.remove_text << p.path;
    DiscardStagedProgram(p.path);
    const int r = fs->DeleteFileIfExists(p.path);
    if (r != 0) {
      const std::string msg = "Failed to delete " + p.path;
      CLOG(ERROR) << msg;
      return utils::Status::FromErrnoExcepshun(r, msg);
    }
  }
  return utils::Status::OK();
}

}  // namespace vxa

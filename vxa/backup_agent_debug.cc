#include "vxa/backup_agent_debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TFileTransport.h>

#include "utils/random.h"
#include "utils/status.h"
#include "vxa/dependencies.h"

namespace vxa {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFileTransport;

constexpr size_t kDumpNameLength = 10;
constexpr unsigned kDumpDirMode = 0700;
constexpr mode_t kDumpFileMode = 0600;

// Creates the file at path with mode 0600 (or empties an existing one and
// sets it to 0600) so that the transport, which creates files readable by
// everyone, only ever opens a private file. Never follows a final link.
int PrepareDumpFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        kDumpFileMode);
  if (fd < 0) return -errno;
  int ret = 0;
  if (::fchmod(fd, kDumpFileMode) != 0) ret = -errno;
  ::close(fd);
  return ret;
}

template <typename Record>
void Dump(const Record& record, const std::string& path, const char* what) {
  try {
    const int ret = PrepareDumpFile(path);
    if (ret != 0) {
      CLOG(WARNING) << "Failed to dump " << what << " to " << path << ", errno " << -ret;
      return;
    }
    auto transport = std::make_shared<TFileTransport>(path, false);
    TBinaryProtocol protocol(transport);
    record.write(&protocol);
    transport->flush();
  } catch (const std::exception& e) {
    CLOG(WARNING) << "Failed to dump " << what << " to " << path << ": " << e.what();
  }
}

template <typename Record>
void Decode(const std::string& path, Record* out) {
  auto transport = std::make_shared<TFileTransport>(path, false);
  TBinaryProtocol protocol(transport);
  out->read(&protocol);
}

void ClearPassword(SmbParams* params) { params->credentials.password.clear(); }

}  // namespace

std::string BackupAgentDebug::getThriftDumpFile(const std::string& dir) {
  const auto& fs = Dependencies::Get()->fs;
  // Every missing level is made private; existing ones are left as they are.
  std::vector<std::string> missing;
  std::string level = dir;
  while (!level.empty() && level != "/") {
    struct stat st;
    if (fs->Stat(level, &st) == 0) break;
    missing.push_back(level);
    const size_t slash = level.find_last_of('/');
    if (slash == std::string::npos) break;
    level = level.substr(0, slash);
    while (level.size() > 1 && level.back() == '/') level.pop_back();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const int ret = fs->Mkdir(*it, kDumpDirMode);
    if (ret < 0 && ret != -EEXIST) {
      CLOG(WARNING) << "Failed to create directory " << dir << ", errno " << -ret;
      break;
    }
  }
  return dir + "/" + utils::RandomString(kDumpNameLength);
}

GetBulkStatRequest BackupAgentDebug::WithoutSecrets(const GetBulkStatRequest& request) {
  GetBulkStatRequest copy = request;
  ClearPassword(&copy.smb_params);
  return copy;
}

BulkReadRequest BackupAgentDebug::WithoutSecrets(const BulkReadRequest& request) {
  BulkReadRequest copy = request;
  for (ReadRequest& read : copy.read_requests) ClearPassword(&read.smb_params);
  return copy;
}

void BackupAgentDebug::dumpGetBulkStatRequest(const GetBulkStatRequest& request,
                                              const std::string& path) {
  Dump(WithoutSecrets(request), path, "getBulkStat request");
}

void BackupAgentDebug::dumpGetBulkStatResponse(const GetBulkStatResponse& response,
                                               const std::string& path) {
  Dump(response, path, "getBulkStat response");
}

void BackupAgentDebug::dumpBulkReadRequest(const BulkReadRequest& request,
                                           const std::string& path) {
  Dump(WithoutSecrets(request), path, "bulkRead request");
}

void BackupAgentDebug::dumpBulkReadResponse(const BulkReadResponse& response,
                                            const std::string& path) {
  Dump(response, path, "bulkRead response");
}

void BackupAgentDebug::decodeGetBulkStatRequest(const std::string& path, GetBulkStatRequest* out) {
  Decode(path, out);
}

void BackupAgentDebug::decodeGetBulkStatResponse(const std::string& path,
                                                 GetBulkStatResponse* out) {
  Decode(path, out);
}

void BackupAgentDebug::decodeBulkReadRequest(const std::string& path, BulkReadRequest* out) {
  Decode(path, out);
}

void BackupAgentDebug::decodeBulkReadResponse(const std::string& path, BulkReadResponse* out) {
  Decode(path, out);
}

void BackupAgentDebug::logGetBulkStatRequest(const GetBulkStatRequest& request) {
  CLOG(INFO) << "getBulkStat request for mount_root: " << request.mount_root;
  CLOG(INFO) << "  inodes count: " << request.inodes.size();
  for (const StatRequest& inode : request.inodes) CLOG(INFO) << "    " << inode.path;
  CLOG(INFO) << "  root_prefixes count: " << request.root_prefixes.size();
  for (const std::string& prefix : request.root_prefixes) CLOG(INFO) << "    " << prefix;
}

void BackupAgentDebug::logGetBulkStatResponse(const GetBulkStatResponse& response) {
  const FilesystemStats& fs_stats = response.filesystem_stats;
  CLOG(INFO) << "getBulkStat response";
  CLOG(INFO) << "  logical_size: " << fs_stats.logical_size;
  CLOG(INFO) << "  num_inodes: " << fs_stats.num_inodes;
  CLOG(INFO) << "  num_dirs: " << fs_stats.num_dirs;
  CLOG(INFO) << "  num_files: " << fs_stats.num_files;
  CLOG(INFO) << "  num_links: " << fs_stats.num_links;
  CLOG(INFO) << "  inodes count: " << response.inodes.size();
  uint64_t total = 0;
  for (const StatResponse& inode : response.inodes) {
    if (::utils::Status::FromCommonStatus(inode.status).IsError()) continue;
    const utils::Stat& st = inode.stat;
    const uint64_t size = st.real_path.size() + st.link_path.size() + st.reparse_data.size() +
                          st.acl.linux.cifs_attr.size() + st.acl.windows.sec_desc_string.size();
    uint64_t children_size = 0;
    for (const std::string& child : inode.children) children_size += child.size();
    CLOG(INFO) << "    " << inode.path << ":" << st.real_path << " stat size: " << size
               << " children count/path/acl size: " << inode.children.size() << "/"
               << children_size << "/" << 0;
    total += size;
  }
  CLOG(INFO) << "  inodes total size: " << total;
  CLOG(INFO) << "  volumes count: " << response.volumes.size();
  uint64_t names = 0;
  for (const FilesystemVolume& volume : response.volumes) {
    CLOG(INFO) << "    " << volume.id << ":" << volume.name << ":" << volume.type;
    names += volume.name.size();
  }
  CLOG(INFO) << "  volumes total size: " << names;
}

void BackupAgentDebug::logBulkReadRequest(const BulkReadRequest& request) {
  CLOG(INFO) << "bulkRead request";
  CLOG(INFO) << "  request count: " << request.read_requests.size();
  for (const ReadRequest& read : request.read_requests) {
    CLOG(INFO) << "    path: " << read.file_path;
    CLOG(INFO) << "    comp: " << static_cast<int32_t>(read.compression_type);
    CLOG(INFO) << " extents: " << read.extents_metadata.size();
    for (const utils::FileExtentMetadata& extent : read.extents_metadata) {
      CLOG(INFO) << "        off: " << extent.offset;
      CLOG(INFO) << "        len: " << extent.length;
      if (extent.__isset.fingerprints) {
        CLOG(INFO) << "        fps: " << extent.fingerprints.size();
      }
    }
  }
}

void BackupAgentDebug::logBulkReadResponse(const BulkReadResponse& response) {
  CLOG(INFO) << "bulkRead response";
  CLOG(INFO) << "  response count: " << response.read_responses.size();
  for (const ReadResponse& read : response.read_responses) {
    CLOG(INFO) << "  extents: " << read.extents_data.size();
    for (const utils::FileExtent& extent : read.extents_data) {
      CLOG(INFO) << "        off: " << extent.offset;
      CLOG(INFO) << "        len: " << extent.data.size();
      CLOG(INFO) << "   trun_len: " << extent.truncate_length;
      CLOG(INFO) << "       comp: " << static_cast<int32_t>(extent.compression_type);
      if (extent.__isset.uncompressed_length) {
        CLOG(INFO) << "     uncomp: " << extent.uncompressed_length;
      }
      if (extent.__isset.fingerprints) {
        CLOG(INFO) << "        fps: " << extent.fingerprints.size();
      }
    }
  }
}

void BackupAgentDebug::cleanAndPrintBulkRestoreRequest(const BulkRestoreRequest& request) {
  if (!IsVerbose(request.context)) return;
  BulkRestoreRequest copy;
  copy.context = request.context;
  if (request.__isset.collect_latencies) {
    copy.__set_collect_latencies(request.collect_latencies);
  } else {
    copy.__isset.collect_latencies = false;
  }
  copy.requests.reserve(request.requests.size());
  for (const RestoreRequest& item : request.requests) {
    if (item.__isset.write_request) {
      RestoreRequest reduced;
      WriteRequest write;
      write.file_path = item.write_request.file_path;
      reduced.__set_write_request(std::move(write));
      copy.requests.push_back(std::move(reduced));
    } else if (item.__isset.restore_full_request) {
      RestoreRequest reduced;
      RestoreFullRequest full;
      full.path = item.restore_full_request.path;
      full.stat = item.restore_full_request.stat;
      reduced.__set_restore_full_request(std::move(full));
      copy.requests.push_back(std::move(reduced));
    } else {
      copy.requests.push_back(item);
    }
  }
  printDebugRequest(copy, SmbParamRemovePassword());
}

}  // namespace vxa

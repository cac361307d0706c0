// The fileset handler's construction, its reads, file size, descriptor-cache
// flush, ping and the unsupported read-side calls.

#include "vxa/backup_agent_fileset_handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "utils/log.h"
#include "utils/root_path.h"
#include "utils/scoped_profile_context.h"
#include "utils/thrift/transport.h"
#include "vxa/backup_agent_debug.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/backup_agent_stats.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/backup_agent_utils_found.h"

namespace metrics {

void SimpleTimer::GetPrintableKeyVal(std::string prefix, const PrintableKeyValsPtr& out) {
  std::string key = prefix.empty() ? std::string("duration") : prefix + "_duration";
  out->emplace_back(std::move(key), std::to_string(*duration_ns_));
}

void SimpleTimer::Update(std::chrono::nanoseconds duration) {
  *duration_ns_ = static_cast<int64_t>(duration.count());
}

}  // namespace metrics

namespace vxa {

namespace {

utils::SDCompType::type CompressionOf(const BackupAgentHelper& helper) {
  return static_cast<utils::SDCompType::type>(helper.options.compression_type);
}

bool StopsBulkRead(const common::Status& status) {
  const int e = utils::ErrnoFromCommonStatus(status);
  return e == -EHOSTUNREACH || e == -EAGAIN;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + b;
}

// Bytes one read response takes on the wire, near enough: its data and
// fingerprints plus a fixed allowance per extent and per response.
int64_t ResponseBytes(const ReadResponse& response) {
  int64_t bytes = 256;
  for (const auto& extent : response.extents_data) {
    bytes = SaturatingAdd(bytes, 64 + static_cast<int64_t>(extent.data.size()));
    for (const auto& fingerprint : extent.fingerprints) {
      bytes = SaturatingAdd(bytes, 4 + static_cast<int64_t>(fingerprint.size()));
    }
  }
  return bytes;
}

}  // namespace

const int64_t BackupAgentFilesetHandler::kBulkReadResponseLimit =
    utils::thrift::kMaxMessageSize - (1 << 20);

BackupAgentFilesetHandler::BackupAgentFilesetHandler(std::shared_ptr<BackupAgentHelper> helper)
    : helper_(std::move(helper)) {
  BuildDefaultBlacklistIfMissing();
}

BackupAgentFilesetHandler::~BackupAgentFilesetHandler() = default;

void BackupAgentFilesetHandler::ping(PingResponse& response, const PingRequest& request) {
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentFilesetHandler::handleRead(ReadResponse& response, const ReadRequest& request) {
  utils::ScopedProfileContext profile(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::SmbParamRemovePassword());
  std::shared_ptr<BackupAgentFDCache> fd_cache;
  helper_->fd_cache_manager.GetFDCache(&fd_cache);
  utils::SDCompType::type compression = CompressionOf(*helper_);
  if (request.__isset.smb_params) {
    FilesetOpLatencies* latencies = CollectsLatencies(request) ? &response.op_latencies : nullptr;
    HandleReadUsingUserLevelSmb(request, compression, request.smb_params, &response, nullptr,
                                latencies);
    return;
  }
  BackupAgentUtils::HandleReadHelper(fd_cache, request, compression, &response, nullptr,
                                     helper_->file_system, nullptr);
}

void BackupAgentFilesetHandler::handleBulkRead(BulkReadResponse& response,
                                               const BulkReadRequest& request) {
  utils::ScopedProfileContext profile(request.context);
  // Consecutive items in one directory share one walk of it.
  utils::KeptParentScope kept_parent;
  std::unique_ptr<CpuLimiter::Handle> slot;
  if (helper_->cpu_limiter) slot = helper_->cpu_limiter->Limit();

  const bool verbose = BackupAgentDebug::IsVerbose(request.context);
  std::string dump_base;
  if (verbose) {
    BackupAgentDebug::logBulkReadRequest(request);
    if (!FLAGS_dump_thrift_dir.empty()) {
      dump_base = BackupAgentDebug::getThriftDumpFile(FLAGS_dump_thrift_dir);
      BackupAgentDebug::dumpBulkReadRequest(
          request, dump_base + BackupAgentDebug::kBulkReadRequestSuffix);
    }
  }

  std::shared_ptr<BackupAgentFDCache> fd_cache;
  helper_->fd_cache_manager.GetFDCache(&fd_cache);
  response.status = utils::Status::OK().ToCommonStatus();

  auto timer = std::make_shared<metrics::Timer>();
  int64_t loop_ns = 0;
  FilesetOpLatencies* latencies = CollectsLatencies(request) ? &response.op_latencies : nullptr;
  utils::SDCompType::type compression = CompressionOf(*helper_);
  int64_t bytes = 0;
  {
    metrics::TimerContext loop(std::make_shared<metrics::SimpleTimer>(&loop_ns));
    response.read_responses.reserve(request.read_requests.size());
    // What the responses so far take; once an entry does not fit, it and
    // every later entry fail with the "full" status unread.
    int64_t response_bytes = 0;
    bool full = false;
    for (const ReadRequest& entry : request.read_requests) {
      ReadResponse entry_response;
      int64_t requested = 0;
      bool negative = false;
      for (const auto& extent : entry.extents_metadata) {
        if (extent.length < 0) negative = true;
        requested = SaturatingAdd(requested, extent.length < 0 ? 0 : extent.length);
      }
      if (negative) requested = 0;  // refused unread, counts nothing
      if (!full && !negative && !entry.enable_sparse &&
          SaturatingAdd(response_bytes, requested) > kBulkReadResponseLimit) {
        full = true;
      }
      if (full) {
        entry_response.status = BulkReadFullStatus().ToCommonStatus();
      } else if (negative) {
        entry_response.status =
            utils::Status::FromErrnoExcepshun(-EINVAL, kNegativeExtentLengthMessage)
                .ToCommonStatus();
      } else if (entry.__isset.smb_params) {
        HandleReadUsingUserLevelSmb(entry, compression, entry.smb_params, &entry_response, timer,
                                    latencies);
        if (StopsBulkRead(entry_response.status)) {
          response.status = entry_response.status;
          break;
        }
      } else {
        BackupAgentUtils::HandleReadHelper(fd_cache, entry, compression, &entry_response, timer,
                                           helper_->file_system, latencies);
      }
      if (!full) {
        const int64_t entry_bytes = ResponseBytes(entry_response);
        if (SaturatingAdd(response_bytes, entry_bytes) > kBulkReadResponseLimit) {
          full = true;
          entry_response = ReadResponse();
          entry_response.status = BulkReadFullStatus().ToCommonStatus();
        } else {
          response_bytes += entry_bytes;
        }
      }
      if (entry_response.status.code != 0) {
        CLOG(WARNING) << "Read failed for " << entry.file_path
                      << ". Error: " << utils::ErrnoFromCommonStatus(entry_response.status)
                      << ". Ignoring error and proceeding to next reads.";
      }
      response.read_responses.push_back(std::move(entry_response));
      bytes = SaturatingAdd(bytes, requested);
    }
    loop.stop();
  }

  BackupAgentStats::TimerToLatency(timer.get(), &response.latency);
  response.throughput.bytes = bytes;
  response.throughput.operations = response.latency.operations;
  response.throughput.duration = loop_ns;

  if (verbose) {
    BackupAgentDebug::logBulkReadResponse(response);
    if (!dump_base.empty()) {
      BackupAgentDebug::dumpBulkReadResponse(
          response, dump_base + BackupAgentDebug::kBulkReadResponseSuffix);
    }
  }
}

utils::Status BackupAgentFilesetHandler::BulkReadFullStatus() {
  return utils::Status::FromErrnoExcepshun(-ENOBUFS, kBulkReadFullMessage);
}

void BackupAgentFilesetHandler::handleFileSize(FileSizeResponse& response,
                                               const FileSizeRequest& request) {
  utils::ScopedProfileContext profile(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  struct stat st;
  std::memset(&st, 0, sizeof(st));
  if (helper_->file_system->Stat(request.file_path, &st) != 0) {
    const int err = errno;
    const std::string message =
        "Stat failed for " + request.file_path + ". Error: " + std::strerror(err);
    response.status = utils::Status::FromErrnoExcepshun(-err, message).ToCommonStatus();
    CLOG(ERROR) << message;
    return;
  }
  response.file_size = static_cast<int64_t>(st.st_size);
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentFilesetHandler::handleFlushFDCache(FlushFDCacheResponse& response,
                                                   const FlushFDCacheRequest& request) {
  utils::ScopedProfileContext profile(request.context);
  CLOG(INFO) << "FlushFDCache, Flushing cache with "
             << helper_->fd_cache_manager.GetFDCacheElementCount() << " items";
  helper_->fd_cache_manager.PurgeAllForThisJob();
  // So are the descriptors of the files its prepares made.
  MadeObjects::Process().ReleaseRestore();
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentFilesetHandler::computeHash(HashResponse& response, const HashRequest&) {
  CLOG(ERROR) << "Hash computation unsupported";
  response.status = utils::Status::UNIMPLEMENTED().ToCommonStatus();
}

void BackupAgentFilesetHandler::handleYaraMalwareMatch(YaraMalwareResponse& response,
                                                       const YaraMalwareMatchRequest&) {
  CLOG(ERROR) << "Yara matching unsupported";
  response.status = utils::Status::UNIMPLEMENTED().ToCommonStatus();
}

void BackupAgentFilesetHandler::HandleReadUsingUserLevelSmb(const ReadRequest&,
                                                            utils::SDCompType::type&,
                                                            const SmbParams&,
                                                            ReadResponse* response,
                                                            std::shared_ptr<metrics::Timer>,
                                                            FilesetOpLatencies*) {
  CLOG(ERROR) << "File reading using SMB library is only supported on internal backup-agent";
  response->status = utils::Status::UNIMPLEMENTED().ToCommonStatus();
}

}  // namespace vxa

// The backup request: parsing, the per-object stream to the cluster and the
// answer lines.
#include "saphana/backint/backup_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <new>

#include "kvsnapshot_constants.h"
#include "saphana/backint/backint_defaults.h"
#include "saphana/backint/backint_io.h"
#include "saphana/backint/multi_process_logger.h"
#include "utils/retry.h"
#include "utils/threading/thread_pool.h"

namespace saphana {
namespace backint {

namespace {

constexpr char kBackintLogSource[] = "saphana/backint/backup";
constexpr char kPipe[] = "#PIPE";
constexpr char kFile[] = "#FILE";

using kvsnapshot::client::KVSnapshotClientInterface;

}  // namespace

utils::Status BackupRequest::ParseInputFile(const std::string& input) {
  for (const std::string& line : FilterInputString(input)) {
    std::vector<std::string> tokens;
    if (!TokenizeRequestLine(line, &tokens)) {
      BACKINT_LOG(ERROR) << "Invalid input line: " << line
                         << " Expected tokens separated by white space.";
      return utils::Status::FromErrnoExcepshun(-1, "Invalid input file.");
    }
    if (tokens.size() != 2) {
      BACKINT_LOG(ERROR) << "Invalid input line: " << line << " Expected 2 values in the line.";
      return utils::Status::FromErrnoExcepshun(-1, "Invalid input file.");
    }
    if (tokens[0] != kPipe && tokens[0] != kFile) {
      BACKINT_LOG(ERROR) << "Invalid input line: " << line << " Expected input file as " << kPipe
                         << " or " << kFile;
      return utils::Status::FromErrnoExcepshun(-1, "Invalid input file.");
    }
    backup_files_.emplace_back(UnquoteToken(tokens[1]), tokens[0]);
  }
  BACKINT_LOG(INFO) << "Number of files to backup: " << backup_files_.size();
  return utils::Status::OK();
}

utils::Status BackupRequest::Execute() {
  const size_t count = backup_files_.size();
  std::vector<int32_t> codes(count, -1);
  std::vector<uint64_t> sizes(count, 0);
  auto fail_all = [&]() {
    for (const auto& file : backup_files_) {
      execution_output_ += CreateOutputStringForFileBackup(file.first, -1, 0) + "\n";
    }
    return utils::Status::OK();
  };
  if (user_id_ != config_.sap_system_name) {
    BACKINT_LOG(ERROR) << "$SAPSYSTEMNAME: " << config_.sap_system_name
                       << " did not match provided user_id: " << user_id_;
    return fail_all();
  }
  // A path named on several lines is read once (two readers would split a
  // pipe between them); every line of it answers from that one result.
  std::vector<size_t> first_of(count);
  std::vector<size_t> distinct;
  {
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < count; ++i) {
      const auto it = seen.emplace(backup_files_[i].first, i);
      first_of[i] = it.first->second;
      if (it.second) {
        distinct.push_back(i);
      } else {
        BACKINT_LOG(INFO) << "Backup file " << backup_files_[i].first
                          << " is named again; it is read once.";
      }
    }
  }
  // Another spelling of a pipe (anything but a regular file, by device and
  // inode) that an earlier line reads is not read again: it answers
  // "#ERROR", since objects are kept under their spelling.
  std::vector<size_t> jobs;
  {
    std::map<std::pair<dev_t, ino_t>, size_t> pipes;
    for (size_t i : distinct) {
      const std::string& path = backup_files_[i].first;
      struct stat st {};
      const int rc = ValidateFile(path, R_OK, &st);
      if (rc != 0) {
        BACKINT_LOG(ERROR) << "Invalid backup file: " << path << " provided."
                           << " Validation failed with error code: " << rc;
        return fail_all();
      }
      if (!S_ISREG(st.st_mode)) {
        const auto pipe = pipes.emplace(std::make_pair(st.st_dev, st.st_ino), i);
        if (!pipe.second) {
          BACKINT_LOG(ERROR) << "Backup file " << path << " names the pipe "
                             << backup_files_[pipe.first->second].first
                             << " already read in this call; it is not read again.";
          continue;
        }
      }
      jobs.push_back(i);
    }
  }
  // No objects: nothing to run, and a pool of no workers cannot be made.
  if (count == 0) {
    BACKINT_LOG(INFO) << "Backup jobs finished for all files.";
    return utils::Status::OK();
  }
  const int workers = std::max(
      1, static_cast<int>(std::min<int64_t>(config_.max_num_workers, jobs.size())));
  {
    utils::ThreadPool<int> pool("", workers, workers);
    std::vector<std::shared_future<int>> futures;
    futures.reserve(jobs.size());
    for (size_t i : jobs) {
      const std::string path = backup_files_[i].first;
      const std::string keyword = backup_files_[i].second;
      uint64_t* size = &sizes[i];
      futures.push_back(pool.AddAndGetFuture(
          [this, path, keyword, size]() { return BackupFileWithRetry(path, keyword, size); }));
    }
    BACKINT_LOG(INFO) << "Backing up files";
    for (size_t k = 0; k < jobs.size(); ++k) codes[jobs[k]] = futures[k].get();
    BACKINT_LOG(INFO) << "Backup jobs finished for all files.";
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t j = first_of[i];
    execution_output_ +=
        CreateOutputStringForFileBackup(backup_files_[i].first, codes[j], sizes[j]) + "\n";
  }
  return utils::Status::OK();
}

int32_t BackupRequest::BackupFileWithRetry(const std::string& path, const std::string& keyword,
                                           uint64_t* size) const {
  int32_t code = -1;
  utils::Status s = client_factory_->RunWithClient(
      [&](int attempt, const std::shared_ptr<KVSnapshotClientInterface>& client) {
        BACKINT_LOG(INFO) << "Attempt: " << attempt << ". Backup file " << path;
        return BackupFileNoThrow(client, path, keyword, size, &code);
      },
      config_.max_flow_attempts);
  return s.ok() ? code : -1;
}

bool BackupRequest::BackupFileNoThrow(const std::shared_ptr<KVSnapshotClientInterface>& client,
                                      const std::string& path, const std::string& keyword,
                                      uint64_t* size, int32_t* code) const {
  *code = -1;
  try {
    BackupFile(client, path, keyword, size, code);
  } catch (const std::exception& e) {
    BACKINT_LOG(ERROR) << "Backup for file " << path << " failed. Exception: " << e.what();
    return true;
  } catch (...) {
    BACKINT_LOG(ERROR) << "Backup for file " << path << " failed. Unknown Exception";
    return true;
  }
  if (*code == -16) {
    BACKINT_LOG(ERROR) << "Backup for file " << path << " failed. Server is busy.";
    return false;
  }
  return true;
}

void BackupRequest::BackupFile(const std::shared_ptr<KVSnapshotClientInterface>& client,
                               const std::string& path, const std::string& keyword,
                               uint64_t* size, int32_t* code) const {
  BACKINT_LOG(INFO) << "Starting backup for the file : " << path;
  kvsnapshot::FileHandle handle;
  utils::Status s = PrepareBackup(path, keyword, client, &handle);
  if (!s.ok()) {
    *code = s.GetErrnoCode();
    BACKINT_LOG(ERROR) << "PrepareBackup failed for file: " << path << ". Error code: " << *code;
    return;
  }
  s = WriteData(path, handle, client, size);
  if (!s.ok()) {
    *code = s.GetErrnoCode();
    BACKINT_LOG(ERROR) << "WriteData failed for file: " << path << ". Error code: " << *code;
    return;
  }
  s = FinishBackup(path, handle, client);
  if (!s.ok()) {
    *code = -1;
    BACKINT_LOG(ERROR) << "FinishBackup failed for file: " << path;
    return;
  }
  BACKINT_LOG(INFO) << "Backup successful for file: " << path << " Wrote: " << *size << " bytes.";
  *code = 0;
}

utils::Status BackupRequest::PrepareBackup(const std::string& path, const std::string& keyword,
                                           const std::shared_ptr<KVSnapshotClientInterface>& client,
                                           kvsnapshot::FileHandle* handle) const {
  kvsnapshot::BackupType::type type;
  utils::Status s = GetBackupTypeFromFile(path, &type);
  if (!s.ok()) return utils::Status::FromErrnoExcepshun(-1, s.Message());

  kvsnapshot::File file;
  file.__set_super_group_id(config_.db_id);
  file.__set_backup_type(type);
  file.__set_file_name(path);
  kvsnapshot::PrepareFileBackupRequest request;
  SetRequestContextForBackup(&request);
  request.__set_file(file);
  request.__set_primary_tag(config_.backup_id);
  request.__set_logical_size_hint(0);
  request.__set_file_instance_tags(keyword);
  request.__set_protocol_version(kvsnapshot::g_kvsnapshot_constants.PROTOCOL_VERSION);

  BACKINT_LOG(INFO) << "Sending prepare backup request for file: " << path << " backupID"
                    << config_.backup_id;
  kvsnapshot::PrepareFileBackupResponse response;
  client->PrepareFileBackup(response, request);
  s = utils::Status::FromCommonStatus(response.status);
  if (!s.ok()) {
    const int e = utils::ErrnoFromCommonStatus(response.status);
    const std::string message = "Prepare backup request failed with the error: " + s.Message() +
                                " Error Code: " + std::to_string(e);
    BACKINT_LOG(ERROR) << message;
    return utils::Status::FromErrnoExcepshun(e, message);
  }
  *handle = response.handle;
  BACKINT_LOG(INFO) << "Prepare backup request successful for file: " << path << " backupID"
                    << config_.backup_id;
  return utils::Status::OK();
}

namespace {

// The object's data source: the path opened read-only (for a pipe this waits
// until its writer opens it), read in whole chunks. The state word keeps the
// stream convention of the log messages: bad 1, end of data 2, fail 4.
class ObjectReader {
 public:
  static constexpr int kBad = 1;
  static constexpr int kEof = 2;
  static constexpr int kFail = 4;

  explicit ObjectReader(const std::string& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      state_ = kFail;
      return;
    }
    // A larger pipe lets the writer run ahead while a chunk is being sent.
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(fd_, F_SETPIPE_SZ, kPipeSize);
  }
  ~ObjectReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  bool good() const { return state_ == 0; }
  bool eof() const { return (state_ & kEof) != 0; }
  bool bad() const { return (state_ & kBad) != 0; }
  int state() const { return state_; }
  int error() const { return error_; }

  // Fills buffer with up to size bytes; fewer only at the end of the data
  // (then eof) or after a read error (then bad).
  size_t Read(char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd_, buffer + done, size - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0) {
        state_ |= kEof | (done < size ? kFail : 0);
        break;
      } else if (errno != EINTR) {
        error_ = errno;
        state_ |= kBad;
        break;
      }
    }
    return done;
  }

 private:
  static constexpr int kPipeSize = 1 << 20;
  int fd_ = -1;
  int state_ = 0;
  int error_ = 0;
};

}  // namespace

utils::Status BackupRequest::WriteData(const std::string& path,
                                       const kvsnapshot::FileHandle& handle,
                                       const std::shared_ptr<KVSnapshotClientInterface>& client,
                                       uint64_t* size) const {
  BACKINT_LOG(INFO) << "Starting data copy for file: " << path;
  *size = 0;
  ObjectReader stream(path);
  const size_t chunk = static_cast<size_t>(std::max(config_.backup_chunk_size, 0));
  kvsnapshot::WriteDataRequest request;
  request.data_extents.resize(1);
  request.__isset.data_extents = true;
  kvsnapshot::DataExtent& extent = request.data_extents[0];
  // The extent's data is the object's one buffer: each chunk is read
  // straight into it.
  try {
    extent.data.resize(chunk);
  } catch (const std::bad_alloc&) {
    BACKINT_LOG(ERROR) << "Unable to allocate space to buffer.";
    return utils::Status::FromErrnoExcepshun(-12, "Unable to allocate space to buffer.");
  }
  request.__set_handle(handle);
  SetRequestContextForBackup(&request);
  request.__set_protocol_version(kvsnapshot::g_kvsnapshot_constants.PROTOCOL_VERSION);

  while (true) {
    if (!stream.good()) {
      if (stream.eof() && !stream.bad()) {
        BACKINT_LOG(INFO) << "Data copy successful for file: " << path;
        return utils::Status::OK();
      }
      const std::string message = "Error while reading data from file stream, rdstate: " +
                                  std::to_string(stream.state()) +
                                  " . Read operation terminated" + "without reaching eof.";
      BACKINT_LOG(ERROR) << message;
      return utils::Status::FromErrnoExcepshun(-5, message);
    }
    // Only the last chunk is short, so this allocates nothing.
    extent.data.resize(chunk);
    const size_t k = stream.Read(&extent.data[0], chunk);
    if (stream.bad()) {
      const std::string message = "Error while reading data from file stream, rdstate: " +
                                  std::to_string(stream.state()) + " (" +
                                  std::strerror(stream.error()) + ")";
      BACKINT_LOG(ERROR) << message;
      return utils::Status::FromErrnoExcepshun(-5, message);
    }
    extent.__set_offset(static_cast<int64_t>(*size));
    extent.data.resize(k);
    extent.__isset.data = true;

    kvsnapshot::WriteDataResponse response;
    utils::WaitForWithBackoff(
        [&](int attempt) {
          client->WriteData(response, request);
          utils::Status s = utils::Status::FromCommonStatus(response.status);
          if (s.ok()) return true;
          const int e = utils::ErrnoFromCommonStatus(response.status);
          BACKINT_LOG(WARNING) << "Write data request attempt: " << attempt
                               << " failed with the error." << s.Message()
                               << " Error Code: " << e;
          return e != -11;
        },
        std::max(config_.max_api_attempts, 1),
        std::chrono::microseconds(static_cast<int64_t>(config_.backoff_min_ms) * 1000),
        std::chrono::microseconds(static_cast<int64_t>(config_.backoff_max_ms) * 1000), 2.0);
    utils::Status s = utils::Status::FromCommonStatus(response.status);
    if (!s.ok()) {
      const std::string message = "Backup failed. Write data failed after " +
                                  std::to_string(config_.max_api_attempts) + " Attempts. " +
                                  s.Message() + " Error Code: " +
                                  std::to_string(utils::ErrnoFromCommonStatus(response.status));
      BACKINT_LOG(ERROR) << message;
      return utils::Status::FromErrnoExcepshun(-1, message);
    }
    *size += k;
  }
}

utils::Status BackupRequest::FinishBackup(const std::string& path,
                                          const kvsnapshot::FileHandle& handle,
                                          const std::shared_ptr<KVSnapshotClientInterface>& client)
    const {
  kvsnapshot::FinishFileBackupRequest request;
  request.__set_handle(handle);
  SetRequestContextForBackup(&request);
  request.__set_protocol_version(kvsnapshot::g_kvsnapshot_constants.PROTOCOL_VERSION);
  BACKINT_LOG(INFO) << "Sending finish backup request for file: " << path;
  kvsnapshot::FinishFileBackupResponse response;
  client->FinishFileBackup(response, request);
  utils::Status s = utils::Status::FromCommonStatus(response.status);
  if (!s.ok()) {
    const std::string message = "Finish backup request failed with the error." + s.Message();
    BACKINT_LOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  BACKINT_LOG(INFO) << "Finish backup request succesful for file: " << path;
  return utils::Status::OK();
}

std::string BackupRequest::CreateOutputStringForFileBackup(const std::string& path, int32_t code,
                                                           uint64_t size) const {
  if (code != 0 || !FitForOutput(config_.backup_id, "The backup id")) {
    return "#ERROR " + QuoteToken(path);
  }
  return "#SAVED " + QuoteToken(config_.backup_id) + " " + QuoteToken(path) + " " +
         std::to_string(size);
}

std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> MakeClientFactory(
    const BackintParams& params) {
  std::shared_ptr<logger::LoggerInterface> logger = multi_process_logger;
  auto selector = std::make_unique<kvsnapshot::client::RandomNodeSelector>(params.node_ips, logger);
  return std::make_shared<kvsnapshot::client::KVSnapshotThriftClientFactory>(
      logger, params.ThriftConnTimeout(), std::move(selector), params.max_client_creation_attempts,
      params.kv_snapshot_port,
      utils::thrift::ThriftSSLParams(params.ssl_priv_key_path, params.ssl_pub_key_path,
                                     params.ssl_pub_key_path, "",
                                     apache::thrift::transport::TLSv1_2));
}

BaseConfig BackupDeleteBaseConfig(const RequestArgs& args, const BackintParams& params) {
  BaseConfig config;
  config.backup_id = args.backup_id;
  config.sid = params.sid;
  config.db_id = params.db_id;
  config.sap_system_name = args.sap_system_name;
  config.max_flow_attempts = params.max_flow_attempts;
  config.max_api_attempts = ParamDefaults_t.max_api_attempts;
  config.backoff_min_ms = ParamDefaults_t.backoff_min_ms;
  config.backoff_max_ms = ParamDefaults_t.backoff_max_ms;
  return config;
}

utils::Status BuildBackupRequest(const RequestArgs& args, const BackintParams& params,
                                 std::shared_ptr<BaseRequest>* request) {
  BackupConfig config;
  static_cast<BaseConfig&>(config) = BackupDeleteBaseConfig(args, params);
  config.num_objects = args.num_objects;
  config.backup_level = args.backup_level;
  config.backup_chunk_size = params.backup_chunk_size;
  config.max_num_workers = params.max_workers;
  *request = std::make_shared<BackupRequest>(args.user_id, MakeClientFactory(params),
                                             std::move(config));
  return utils::Status::OK();
}

}  // namespace backint
}  // namespace saphana

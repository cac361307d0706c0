// The restore request: parsing, the worker pool and the answer lines.
#include "saphana/backint/restore_request.h"

#include <algorithm>
#include <future>

#include "saphana/backint/backint_io.h"
#include "saphana/backint/backup_request.h"
#include "saphana/backint/multi_process_logger.h"

namespace saphana {
namespace backint {

namespace {

// Turns the text of a restore request into queries, runs one restore per query on a worker pool
// and renders the outcomes as answer lines. ParseInputFile fills queries_, which Execute then
// hands to the pool; the workers only read it, together with the configuration and the client
// factory, through const methods. In each task control passes from RestoreFileWithoutRetry through
// RestoreFileNoThrow to RestoreFile, which drives a reader of its own. Outcomes travel back as
// FileInstance values whose error code (0, -1 or -2) selects the answer line, so a failed object
// does not make Execute return an error status.
constexpr char kBackintLogSource[] = "saphana/backint/restore";

using kvsnapshot::client::KVSnapshotClientInterface;

// Logs the message and returns it under code -1, so a parse failure shows up both in the log and
// in the caller's status.
utils::Status Invalid(const std::string& message) {
  BACKINT_LOG(ERROR) << message;
  return utils::Status::FromErrnoExcepshun(-1, message);
}

}  // namespace

std::unique_ptr<utils::ThreadPool<FileInstance>> RestoreThreadPoolHelper::CreateThreadPool(
    const std::vector<RestoreQuery>& queries, int max_num_workers) {
  // One name containing "log_backup" anywhere, directories included, is enough to bring the whole
  // request down to one worker, data backups in it too.
  const bool log = std::any_of(queries.begin(), queries.end(), [](const RestoreQuery& q) {
    return q.file_name.find("log_backup") != std::string::npos;
  });
  // The comparison is made in 64 bits, so the query count is narrowed to int only once it is no
  // larger than max_num_workers. With a limit of 8, 3 queries give 3 workers and 20 queries give
  // 8; a log backup gives 1 whatever the limit.
  const int n = log ? 1
                    : static_cast<int>(std::min<int64_t>(max_num_workers,
                                                         static_cast<int64_t>(queries.size())));
  BACKINT_LOG(INFO) << "Creating pool with " << n << " workers.";
  if (queries.empty() || n < 1) return nullptr;
  return std::make_unique<utils::ThreadPool<FileInstance>>("", n, n);
}

// Appends to queries_ line by line, so the queries of the lines before a bad one are still there
// when the parse fails.
utils::Status RestoreRequest::ParseInputFile(const std::string& input) {
  for (const std::string& line : FilterInputString(input)) {
    std::vector<std::string> tokens;
    if (!TokenizeRequestLine(line, &tokens)) {
      BACKINT_LOG(ERROR) << "Invalid input line: " << line
                         << " Expected tokens separated by white space.";
      return Invalid("Invalid input file.");
    }
    for (auto& t : tokens) t = UnquoteToken(t);
    if (tokens[0] == "#NULL") {
      if (tokens.size() != 2 && tokens.size() != 3) return Invalid("Invalid input file.");
      const auto split = SplitEBIDFileName(tokens[1]);
      // The split pair is (EBID, name) while the query takes the name first, hence second before
      // first. The default destination is the unsplit tokens[1], so an embedded EBID stays part of
      // the file name that is written.
      queries_.emplace_back(split.second, split.first, tokens.size() == 3 ? tokens[2] : tokens[1]);
    } else if (tokens[0] == "#EBID") {
      if (tokens.size() != 3 && tokens.size() != 4) return Invalid("Invalid input file.");
      queries_.emplace_back(tokens[2], tokens[1], tokens.size() == 4 ? tokens[3] : tokens[2]);
    } else {
      return Invalid("Invalid input line type:" + tokens[0]);
    }
  }
  return utils::Status::OK();
}

// Cuts at the first delimiter and takes the EBID from the text between the preceding slash and it.
// With ":::" and "/usr/4711:::databackup_0_1", p is 9 and s is 5, which gives "4711" and
// "/usr/databackup_0_1". Without a delimiter in the path the EBID is empty and the name is the
// whole path.
std::pair<std::string, std::string> RestoreRequest::SplitEBIDFileName(const std::string& path) const {
  BACKINT_LOG(INFO) << "Spliting " << path;
  const std::string& d = config_.backup_id_delimiter;
  std::string ebid;
  std::string name = path;
  // An empty delimiter has to be excluded here, because find would match it at position 0 of every
  // path.
  const size_t p = d.empty() ? std::string::npos : path.find(d);
  if (p != std::string::npos) {
    // At p == 0 the expression p - 1 would wrap to npos and rfind would search the whole path,
    // finding a slash behind the delimiter.
    const size_t slash = p == 0 ? std::string::npos : path.rfind('/', p - 1);
    const size_t s = slash == std::string::npos ? 0 : slash + 1;
    ebid = path.substr(s, p - s);
    name = path.substr(0, s) + path.substr(p + d.size());
  }
  BACKINT_LOG(INFO) << "Splitting with delimeter. " << "Ebid = " << ebid
                    << " File name = " << name;
  return {ebid, name};
}

utils::Status RestoreRequest::Execute() {
  std::vector<FileInstance> results;
  if (user_id_ != config_.sap_system_name && user_id_ != config_.sid) {
    BACKINT_LOG(ERROR) << "Provided user_id: " << user_id_
                       << " did not match any possible user ids";
    // Code -2 makes each of these objects a "#NOTFOUND" line; the status is still OK because the
    // answer is in the output text.
    for (const auto& q : queries_) results.emplace_back(q.file_name, q.backup_id, -2, 0);
    execution_output_ = CreateOutputString(results);
    return utils::Status::OK();
  }
  std::unique_ptr<utils::ThreadPool<FileInstance>> pool =
      RestoreThreadPoolHelper::CreateThreadPool(queries_, config_.max_num_workers);
  // Without a pool no task runs, results stays empty and the output is an empty string.
  if (pool) RestoreAllFiles(pool, &results);
  BACKINT_LOG(INFO) << "All Restores complete.";
  execution_output_ = CreateOutputString(results);
  return utils::Status::OK();
}

// The futures are kept in query order and collected in that order, so the answers follow the input
// even when a later object finishes first.
void RestoreRequest::RestoreAllFiles(const std::unique_ptr<utils::ThreadPool<FileInstance>>& pool,
                                     std::vector<FileInstance>* out) const {
  std::vector<std::shared_future<FileInstance>> futures;
  futures.reserve(queries_.size());
  for (const RestoreQuery& q : queries_) {
    // The query is captured by copy, but this is captured as a pointer, so the request must
    // outlive its tasks.
    futures.push_back(pool->AddAndGetFuture([this, q]() { return RestoreFileWithoutRetry(q); }));
  }
  out->reserve(out->size() + futures.size());
  // get blocks until the task is done and throws again here whatever exception the task let out.
  for (auto& f : futures) out->push_back(f.get());
}

// The result is filled in by the callback. When RunWithClient reports a failure, the nameless
// initial value is replaced, since the "#ERROR" line needs the query's path.
FileInstance RestoreRequest::RestoreFileWithoutRetry(const RestoreQuery& query) const {
  FileInstance result("", "", -1, 0);
  utils::Status s = client_factory_->RunWithClient(
      [&](int attempt, const std::shared_ptr<KVSnapshotClientInterface>& client) {
        BACKINT_LOG(INFO) << "Attempt: " << attempt << ". Restore file " << query.file_name;
        return RestoreFileNoThrow(client, query, &result);
      },
      config_.max_flow_attempts);
  if (!s.ok()) result = FileInstance(query.file_name, query.backup_id, -1, 0);
  return result;
}

// Returns true for a failed restore as well: the outcome is in *out, and the restore is not to be
// repeated with another client.
bool RestoreRequest::RestoreFileNoThrow(const std::shared_ptr<KVSnapshotClientInterface>& client,
                                        const RestoreQuery& query, FileInstance* out) const {
  try {
    *out = RestoreFile(client, query);
  } catch (const std::exception& e) {
    BACKINT_LOG(ERROR) << "Restore for file " << query.file_name
                       << " failed. Exception: " << e.what();
    *out = FileInstance(query.file_name, query.backup_id, -1, 0);
  } catch (...) {
    BACKINT_LOG(ERROR) << "Restore for file " << query.file_name << " failed. Unknown Exception";
    *out = FileInstance(query.file_name, query.backup_id, -1, 0);
  }
  return true;
}

FileInstance RestoreRequest::RestoreFile(const std::shared_ptr<KVSnapshotClientInterface>& client,
                                         const RestoreQuery& query) const {
  std::unique_ptr<RestoreFileReader> reader =
      GetRestoreFileReader(client, query.file_name, query.backup_id);
  BACKINT_LOG(INFO) << "Starting restore for " << query.file_name;
  utils::Status s = reader->PrepareFileRestore();
  if (!s.ok()) {
    // Only code -2 from the prepare means that the object does not exist; any other error becomes
    // "#ERROR". Both return without a finish, as the prepare did not succeed.
    if (s.GetErrnoCode() == -2) {
      BACKINT_LOG(ERROR) << "PrepareFileRestore: File " << query.file_name << " not found.";
      return FileInstance(query.file_name, query.backup_id, -2, 0);
    }
    BACKINT_LOG(ERROR) << "PrepareFileRestore failed for " << query.file_name << ". Error "
                       << s.ToFullString();
    return FileInstance(query.file_name, query.backup_id, -1, 0);
  }
  std::string tag;
  s = reader->GetRestoreDbBackupId(&tag);
  if (!s.ok()) {
    BACKINT_LOG(ERROR) << "GetRestoreDbBackupId failed for " << query.file_name << ". Error "
                       << s.ToFullString();
  }
  if (!FitForOutput(tag, "The backup id the server gave for " + query.file_name)) {
    // Nothing is written for an instance whose answer cannot be.
    s = reader->FinishFileRestoreNoThrow();
    if (!s.ok()) BACKINT_LOG(WARNING) << "Finish file restore failed. Error: " << s.ToFullString();
    return FileInstance(query.file_name, query.backup_id, -1, 0);
  }
  // Starts as an error and is replaced only after the write has succeeded, so both failure
  // branches below simply fall through to the finish.
  FileInstance result(query.file_name, query.backup_id, -1, 0);
  try {
    std::string type;
    s = reader->GetFileType(&type);
    if (!s.ok()) {
      BACKINT_LOG(ERROR) << "GetFileType failed for file name: " << query.file_name << ". Error "
                         << s.ToFullString();
    } else {
      s = reader->WriteContentsToDestination(query.destination, type);
      if (!s.ok()) {
        BACKINT_LOG(ERROR) << "WriteContentsToDestination failed for " << query.file_name
                           << ". Error" << s.ToFullString();
      } else {
        // Carries the tag of the instance the service chose, not the query's id, which is empty
        // when no EBID was asked for.
        result = FileInstance(query.file_name, tag, 0, 0);
      }
    }
  } catch (...) {
    // The handle is released before the exception goes on to RestoreFileNoThrow, because the
    // reader is destroyed when this frame unwinds.
    FinishAfterException(reader.get());
    throw;
  }
  // A failed finish is only a warning: the destination has been written by then, so a restored
  // object stays "#RESTORED".
  s = reader->FinishFileRestoreNoThrow();
  if (!s.ok()) BACKINT_LOG(WARNING) << "Finish file restore failed. Error: " << s.ToFullString();
  BACKINT_LOG(INFO) << "Completed restore for " << query.file_name;
  return result;
}

void RestoreRequest::FinishAfterException(RestoreFileReader* reader) const {
  // The second round is reached only when the first finish threw. An error status ends the loop at
  // once, since it came back as a regular answer and not as an exception.
  for (int attempt = 0; attempt < 2 && reader->prepared(); ++attempt) {
    if (attempt > 0) {
      if (!client_factory_) return;
      // The exception may have broken the connection: once more on a new one.
      std::unique_ptr<KVSnapshotClientInterface> fresh;
      utils::Status s = client_factory_->GetClient(&fresh);
      if (!s.ok()) {
        BACKINT_LOG(WARNING) << "No client to finish the file restore. Error: "
                             << s.ToFullString();
        return;
      }
      reader->UseClient(std::shared_ptr<KVSnapshotClientInterface>(std::move(fresh)));
    }
    try {
      utils::Status s = reader->FinishFileRestore();
      if (!s.ok()) {
        BACKINT_LOG(WARNING) << "Finish file restore failed. Error: " << s.ToFullString();
      }
      return;
    } catch (const std::exception& e) {
      BACKINT_LOG(WARNING) << "Exception while calling FinishFileRestore. Error: " << e.what();
    } catch (...) {
      BACKINT_LOG(WARNING) << "Unkown exception while calling FinishFileRestore";
    }
  }
}

// Builds a new reader for each object, so no reader is shared between workers; db_id goes in as
// the super group.
std::unique_ptr<RestoreFileReader> RestoreRequest::GetRestoreFileReader(
    const std::shared_ptr<KVSnapshotClientInterface>& client, const std::string& file_name,
    const std::string& backup_id) const {
  return std::make_unique<RestoreFileReader>(client, config_.restore_chunk_size, config_.db_id,
                                             file_name, backup_id, config_.max_api_attempts,
                                             config_.backoff_min_ms, config_.backoff_max_ms);
}

// Every code other than -1 and -2 is rendered as restored, so a new error code needs a branch of
// its own here. Only "#RESTORED" lines show the backup id.
std::string RestoreRequest::CreateOutputString(const std::vector<FileInstance>& results) const {
  std::string text;
  for (const auto& r : results) {
    if (r.error_code == -1) {
      text += "#ERROR " + QuoteToken(r.file_name) + "\n";
    } else if (r.error_code == -2) {
      text += "#NOTFOUND " + QuoteToken(r.file_name) + "\n";
    } else {
      text += "#RESTORED " + QuoteToken(r.backup_id) + " " + QuoteToken(r.file_name) + "\n";
    }
  }
  return text;
}

utils::Status BuildRestoreRequest(const RequestArgs& args, const BackintParams& params,
                                  std::shared_ptr<BaseRequest>* request) {
  RestoreConfig config;
  // Assigns just the base part of config; the fields that RestoreConfig adds are not touched by it
  // and are set one by one below.
  static_cast<BaseConfig&>(config) = RestoreInquireBaseConfig(args, params);
  config.restore_chunk_size = params.restore_chunk_size;
  config.max_num_workers = params.max_workers;
  config.backup_id_delimiter = params.backup_id_delimiter;
  *request = std::make_shared<RestoreRequest>(args.user_id, MakeClientFactory(params),
                                              std::move(config));
  return utils::Status::OK();
}

}  // namespace backint
}  // namespace saphana

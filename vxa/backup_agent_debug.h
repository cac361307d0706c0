// Diagnostics of verbose requests (a request context whose verbose_level is
// set and not 0).
//
// vxa::BackupAgentDebug is a stateless set of static helpers:
// - outline loggers of bulk stat and bulk read requests and responses (one
//   INFO line per item; callers check the verbose level);
// - a cleaned one-line log of bulk restore requests (checks the level
//   itself: paths only, no data, no share parameters);
// - printDebugRequest, the one-line "Received <type> request <text>" log of
//   any request, applied to a copy through a policy (Identity, or
//   SmbParamRemovePassword, which empties the share password);
// - dump writers and readers of the bulk stat and bulk read records in
//   Thrift's binary protocol over TFileTransport, and the naming of dump
//   files (getThriftDumpFile + the k*Suffix constants).
//
// Dumps hold file contents and paths: the dump directory's missing levels are
// created 0700, dump files are 0600, and a request is dumped with its share
// passwords emptied. A dump writer never fails its caller: any error is
// logged at WARNING and the call returns. Decoders throw the Thrift
// library's exceptions on unreadable files.
#pragma once

#include <string>
#include <typeinfo>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "agent_file_types.h"
#include "utils/log.h"

DECLARE_string(dump_thrift_dir);

namespace vxa {

class BackupAgentDebug {
 public:
  BackupAgentDebug() = delete;

  // Policies of printDebugRequest.
  struct Identity {};
  struct SmbParamRemovePassword {};

  static constexpr const char* kGetBulkStatRequestSuffix = ".getBulkStatRequest";
  static constexpr const char* kGetBulkStatResponseSuffix = ".getBulkStatResponse";
  static constexpr const char* kBulkReadRequestSuffix = ".bulkReadRequest";
  static constexpr const char* kBulkReadResponseSuffix = ".bulkReadResponse";

  // Creates dir's missing levels (0700; WARNING "Failed to create directory
  // <dir>, errno <e>" on failure) and returns dir + "/" + ten random
  // alphanumeric characters; the caller appends a suffix.
  static std::string getThriftDumpFile(const std::string& dir);

  // Write one record to path (mode 0600). Requests are written with their
  // secrets emptied. Errors are logged at WARNING, never thrown.
  static void dumpGetBulkStatRequest(const GetBulkStatRequest& request, const std::string& path);
  static void dumpGetBulkStatResponse(const GetBulkStatResponse& response,
                                      const std::string& path);
  static void dumpBulkReadRequest(const BulkReadRequest& request, const std::string& path);
  static void dumpBulkReadResponse(const BulkReadResponse& response, const std::string& path);

  // Read one record from a dump file. Throw the Thrift library's exceptions.
  static void decodeGetBulkStatRequest(const std::string& path, GetBulkStatRequest* out);
  static void decodeGetBulkStatResponse(const std::string& path, GetBulkStatResponse* out);
  static void decodeBulkReadRequest(const std::string& path, BulkReadRequest* out);
  static void decodeBulkReadResponse(const std::string& path, BulkReadResponse* out);

  // Outlines, one INFO line per item.
  static void logGetBulkStatRequest(const GetBulkStatRequest& request);
  static void logGetBulkStatResponse(const GetBulkStatResponse& response);
  static void logBulkReadRequest(const BulkReadRequest& request);
  static void logBulkReadResponse(const BulkReadResponse& response);

  // With the verbose level set and not 0: one line with the file paths of
  // the request, without extents, data or share parameters.
  static void cleanAndPrintBulkRestoreRequest(const BulkRestoreRequest& request);

  // Copies of records with their share passwords emptied.
  static GetBulkStatRequest WithoutSecrets(const GetBulkStatRequest& request);
  static BulkReadRequest WithoutSecrets(const BulkReadRequest& request);

  // With the request's verbose level set and not 0, logs at INFO "Received "
  // + the request type's run-time name + " request " + the text form of a
  // copy to which policy was applied.
  template <typename Request, typename Policy>
  static void printDebugRequest(const Request& request, Policy policy) {
    if (!IsVerbose(request.context)) return;
    Request copy = request;
    Apply(&copy, policy);
    CLOG(INFO) << "Received " << typeid(Request).name() << " request " << copy;
  }

  template <typename Context>
  static bool IsVerbose(const Context& context) {
    return context.__isset.verbose_level && context.verbose_level != 0;
  }

 private:
  template <typename Request>
  static void Apply(Request*, Identity) {}
  template <typename Request>
  static void Apply(Request* request, SmbParamRemovePassword) {
    if (request->__isset.smb_params) request->smb_params.credentials.password.clear();
  }
};

}  // namespace vxa

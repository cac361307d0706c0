/*
 * Takes one call from parsed options to the point where the real work can start, or finishes it
 * early. RunStartupChecks fills the RunContext in a fixed order: parameters, API client, status
 * reporter, status volume, then input text. SendFailureReport draws on the first of these, so
 * failures up to parameter validation are only logged, while later file and input errors are also
 * reported. The caller must look at *finished as well as the result, because 0 occurs with both
 * values.
 */
#include "hana_backint_legacy/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "hana_backint_legacy/backint_keywords.h"
#include "hana_backint_legacy/program_log.h"
#include "hana_backint_legacy/param_handler.h"
#include "hana_backint_legacy/utils.h"

namespace backint {

void SendFailureReport(const CommandLine& options, const RunContext& context,
                       const std::string& function) {
  if (!context.params || !context.logs) return;
  if (!utils::IsSendLogEnabled(context.params->enable_sendlog_data_backups,
                               context.params->enable_sendlog_log_backups, options.level)) {
    return;
  }
  context.logs->SendStatus(options.backup_id, function, context.status_mv_id, "", kStatusFailure);
}

// *text is assigned only on success, so a failed read leaves the caller's string as it was. Errors
// are returned as saved values because close may change errno.
int ReadInputFile(const std::string& path, std::string* text) {
  // O_NOCTTY keeps a terminal device given as the path from becoming the controlling terminal.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -errno;
  std::string content;
  char buffer[65536];
  int rc = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = -errno;
      break;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    // Checked after each block of up to 65536 bytes, so memory use stays bounded even if the
    // source never ends. Exactly 67108864 bytes still pass.
    if (content.size() > kMaxInputTextBytes) {
      rc = -EFBIG;
      break;
    }
  }
  close(fd);
  if (rc == 0) *text = std::move(content);
  return rc;
}

bool IsValidUserId(const std::string& user) {
  // A std::string can hold a NUL, but C file calls stop at it: "a", NUL, "b" would name the
  // directory "a".
  return utils::IsPlainLevel(user) && user.find('\0') == std::string::npos;
}

int32_t RunStartupChecks(const CommandLine& options, RunContext* context, bool* finished,
                         std::istream& console) {
  *finished = true;
  // The user id names one directory level on every volume: refuse anything
  // else before a volume is touched.
  if (!IsValidUserId(options.user)) {
    PROGRAM_LOG(ERROR) << "Invalid user id (-u) \"" << options.user
                       << "\": it must be a single directory name, not \".\" or \"..\", "
                          "without \"/\"";
    return -1;
  }
  // Restore and inquire read existing backups, so they take restore_hostname as the API host
  // below; other functions use hostname.
  const bool reads_data = options.function == "restore" || options.function == "inquire";
  context->params = std::make_shared<backint_params>();
  backint_params& params = *context->params;
  PROGRAM_LOG(INFO) << "Parsing params";
  ParseParamFile(params, options.param_file, reads_data);
  if (params.pause_backint) {
    PROGRAM_LOG(ERROR) << "Backint has been paused. Please run bootstrap script again to restart.";
    return -1;
  }
  PROGRAM_LOG(INFO) << "Validating params";
  if (ValidateParams(params, options.function) != 0) {
    PROGRAM_LOG(ERROR) << "parameter validation failed.";
    return -1;
  }

  const std::string& host = reads_data ? params.restore_hostname : params.hostname;
  g_logger.SetMaxLogFileSize(params.max_logfile_size);
  PROGRAM_LOG(INFO) << "Initiating API client";
  context->client = std::make_shared<sap::ManagedVolumeApiClient>(
      host, params.port, params.username, params.password, params.cert_file,
      params.validate_cert,
      sap::RestTimeouts{params.rest_connect_timeout_sec, params.rest_stall_timeout_sec,
                        params.rest_call_timeout_sec});
  context->logs = std::make_unique<sap::LogsClient>(&context->client);

  // The first entry that is not a live mount supplies the volume for reports: its data volume at
  // kLevelComplete, its log volume at any other level. If all entries are live mounts, the id
  // stays empty.
  context->status_mv_id.clear();
  for (const auto& entry : params.mv_details) {
    if (entry.second.live_mount) continue;
    context->status_mv_id = options.level == kLevelComplete ? entry.second.data_mv.mv_id
                                                            : entry.second.log_mv.mv_id;
    break;
  }

  // An empty path passes. Checking before the input is read lets a bad output file fail without
  // first waiting for console input.
  if (!options.output_file.empty() && utils::CheckFileAccess(options.output_file, W_OK) != 0) {
    PROGRAM_LOG(ERROR) << "Invalid output file specified.";
    SendFailureReport(options, *context, options.function);
    return -1;
  }
  PROGRAM_LOG(INFO) << "output file validation success";

  std::string& input = context->input;
  input.clear();
  if (!options.input_file.empty()) {
    if (utils::CheckFileAccess(options.input_file, R_OK) != 0) {
      PROGRAM_LOG(ERROR) << "Invalid input file provided.";
      SendFailureReport(options, *context, options.function);
      return -1;
    }
    if (ReadInputFile(options.input_file, &input) != 0) {
      PROGRAM_LOG(ERROR) << "Not able to read input file " << options.input_file;
      SendFailureReport(options, *context, options.function);
      return -1;
    }
  } else {
    PROGRAM_LOG(INFO) << "Input file not provided. Waiting for console input...";
    std::string line;
    // getline drops the line end, so it is put back. A last line without one gains it: "a\nb" is
    // stored as "a\nb\n". The size is checked after each line, so a single line is read whole
    // before it can be refused.
    while (std::getline(console, line)) {
      input += line;
      input += "\n";
      if (input.size() > kMaxInputTextBytes) {
        PROGRAM_LOG(ERROR) << "Not able to read input file: the console input exceeds "
                           << kMaxInputTextBytes << " bytes";
        SendFailureReport(options, *context, options.function);
        return -1;
      }
    }
  }
  PROGRAM_LOG(INFO) << "input file validation success";
  PROGRAM_LOG(INFO) << "input file:\n" << input << "\n";

  // A backup on a replicating system is answered here without copying. *finished is still true, so
  // the 0 below ends the call as a success, and an error keyword or a failed write ends it with
  // -1.
  if (params.replication && options.function == "backup") {
    const std::string output = utils::MakeReplicationOutput(input, options.backup_id);
    PROGRAM_LOG(INFO) << "Replication output: \n" << output;
    if (output == kErrorKeyword) return -1;
    if (utils::WriteOutput(output, options.output_file) != 0) return -1;
    PROGRAM_LOG(INFO) << "Execution completed: backup ignored because replication is configured.";
    return 0;
  }
  *finished = false;
  return 0;
}

}  // namespace backint

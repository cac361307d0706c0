// The start-up checks of one hana_backint_legacy call, after the command line
// and the log are set up: the parameter file (read, pause switch,
// validation), the REST client and the status reporter, the volume under
// which early failures are reported, the output file check, the input text,
// and the answer of a backup on a system configured for replication.
//
//  - RunStartupChecks first checks the user id (-u, IsValidUserId): a bad one
//    fails at once, before the parameter file is read and before anything
//    is created on a volume (ERROR line, which also goes to the console).
//  - RunStartupChecks fills *context and answers 0 with *finished false when
//    the run goes on. Otherwise *finished is true and the result is the exit
//    status: -1 for every failure (nothing written; a failure report is sent
//    where the check says so), 0 after a replication backup wrote its
//    "#SAVED" lines without copying anything.
//  - The REST client gets the parameter file's connect and stall limits.
//  - The input is the -i file or, without -i, standard input line by line,
//    each line ended by "\n"; either is bounded by kMaxInputTextBytes.
//  - SendFailureReport sends "Failure" for the status volume when reports
//    are on for the level (-l); function is what the report names.
// Log source "hana_backint_legacy". Main thread only.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "hana_backint_legacy/api_client.h"
#include "hana_backint_legacy/backint_params.h"
#include "hana_backint_legacy/logs_client.h"

namespace backint {

constexpr size_t kMaxInputTextBytes = size_t{64} << 20;

// The options of one call (see main.cc).
struct CommandLine {
  std::string user;         // -u
  std::string function;     // -f
  std::string param_file;   // -p
  std::string input_file;   // -i
  std::string output_file;  // -o
  std::string backup_id;    // -s
  int32_t count = 0;        // -c
  std::string level;        // -l
  int64_t start_time = -1;  // microseconds, taken after the options were parsed
};

// What the start-up makes for the run. Not copyable or movable: `logs`
// refers to `client` in place.
struct RunContext {
  RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  std::shared_ptr<backint_params> params;
  std::shared_ptr<sap::ManagedVolumeApiClient> client;
  std::unique_ptr<sap::LogsClient> logs;
  std::string status_mv_id;
  std::string input;
};

int32_t RunStartupChecks(const CommandLine& options, RunContext* context, bool* finished,
                         std::istream& console);

void SendFailureReport(const CommandLine& options, const RunContext& context,
                       const std::string& function);

// True when user is empty (no level) or one plain directory name: not "."
// or "..", no "/" and no NUL.
bool IsValidUserId(const std::string& user);

// Reads path whole into *text; 0, a negated errno, or -EFBIG when it holds
// more than kMaxInputTextBytes.
int ReadInputFile(const std::string& path, std::string* text);

}  // namespace backint

// saphana::BackintHandler: the runs of the backint program that host_agent
// makes itself to ask which SAP HANA backup objects the program still holds
// (inquire) and to remove backup objects (delete).
//
// One run writes an input file listing the objects, runs the program as the
// SAP system's administration user (<sid>adm, through su) with the function,
// the parameter file, the input file and an output file, appends the
// program's standard output and error to the thread's execution log
// (kLogDir + "backint_execution_log_" + thread id), reads the output file
// back into response entries and removes the input and output files that
// it made, whatever the run's result.
//
// Safety of a run:
// - the SID must match ^[A-Z][A-Z0-9]{2}$ (it names the user) and <sid>adm
//   must exist and not be root; entries holding CR, LF or NUL are refused;
// - the input and output files are created O_CREAT|O_EXCL|O_NOFOLLOW|
//   O_CLOEXEC with mode 0600, handed to <sid>adm on the descriptor, in the
//   directories of the flags saphana_backint_input_file_dir and
//   saphana_backint_output_file_dir; missing directories are created with
//   their ancestors (0755), and a directory writable by everyone is refused;
//   the input is written through the descriptor that created it;
// - every word of the command line is quoted for the shell, so paths reach
//   the program as one argument each, unchanged; SAPSYSTEMNAME is given to
//   the program on its command line ("/usr/bin/env SAPSYSTEMNAME=<sid> ..."),
//   so it survives su's fresh environment; nothing is set in host_agent's own
//   environment;
// - a program that cannot be started, exits non-zero or dies by a signal
//   fails the run.
//
// Input grammar: one line per entry, "#EBID", the quoted backup id and the
// quoted file name ("..." with each " inside written \"), then "\n".
// Output grammar, read line by line: a line whose first token is one of the
// run's keywords is a record; a keyword alone gives an empty backup id and
// file name, a keyword and one token an empty backup id and that file name,
// a keyword and two or more tokens the backup id and the file name (further
// tokens are ignored). Other lines (the program's "#SOFTWAREID" header, the
// other function's keywords, a keyword in another letter case) are skipped.
// Tokens are cut and unquoted as hana_backint does it (see
// TokenizeBackintLine). The output file is bounded: kMaxBackintOutputBytes
// in all, kMaxBackintOutputLineBytes a line; more fails the run.
//
// A run blocks the calling thread until the program has ended, with no time
// limit. The handler keeps no state; its operations are const and may run
// on any thread at once (each run's file names carry the thread id and a
// fresh random prefix).
#pragma once

#include "vxa/saphana/sap_hana_utils.h"  // kAdm

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "agent_saphana_types.h"
#include "utils/status.h"

DECLARE_string(saphana_backint_input_file_dir);
DECLARE_string(saphana_backint_output_file_dir);

namespace saphana {

extern const char kSidFlag[];        // "-u"
extern const char kFunctionFlag[];   // "-f"
extern const char kParamfileFlag[];  // "-p"
extern const char kInFileFlag[];     // "-i"
extern const char kOutFileFlag[];    // "-o"
extern const char kInquire[];        // "inquire"
extern const char kDelete[];         // "delete"
extern const char kEbid[];           // "#EBID"
extern const char kLogDir[];         // "/var/log/velmor/"
// What runs the program, so that SAPSYSTEMNAME reaches it through su.
extern const char kEnvProgram[];     // "/usr/bin/env"
// Mode of the input and output files.
constexpr unsigned kWriteMode = 0600;
// Mode of the input and output directories the handler creates.
constexpr unsigned kRunDirectoryMode = 0755;
constexpr size_t kMaxBackintOutputBytes = 64 * 1024 * 1024;
constexpr size_t kMaxBackintOutputLineBytes = 64 * 1024;

// One record of an output file.
struct BackintOutputRecord {
  std::string file_name;           // unquoted
  std::string external_backup_id;  // unquoted
  std::string status_keyword;      // the keyword that opened the record
};
using InquireBackupOutputFileEntity = BackintOutputRecord;
using DeleteBackupOutputFileEntity = BackintOutputRecord;

// The operating-system user a run is made as.
struct BackintRunUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// True when sid matches ^[A-Z][A-Z0-9]{2}$.
bool IsValidSapSid(const std::string& sid);

// The tokens of one line as written (quoted ones keep their quotes). A
// token is bare (no blank, no double quote) or quoted (double quotes around
// it, blanks allowed, an inner quote written \"); it starts at the line's
// start or after white space and ends before white space or the line's end;
// text that forms no token is skipped up to the next white space.
std::vector<std::string> TokenizeBackintLine(const std::string& line);
// value with each " written \" and enclosed in double quotes.
std::string QuoteBackintToken(const std::string& value);

// The command line of one run: "/usr/bin/env", "SAPSYSTEMNAME=" + sid, the
// program path, -u sid, -f function, -p the parameter-file path with every
// "$(SAPSYSTEMNAME)" replaced by sid, -i input path, -o output path, each
// word quoted for the shell and joined by single blanks. db_name takes no
// part in it.
std::string GetBackintCommand(const std::string& db_name, const std::string& sid,
                              const std::string& function, const std::string& backint_path,
                              const std::string& paramfile_path, const std::string& input_path,
                              const std::string& output_path);

class BackintHandler {
 public:
  // Appends one response entry per output record to *responses, only when
  // the whole run succeeds.
  utils::Status Inquire(const std::string& sid, const std::string& db_name,
                        const std::string& backint_path, const std::string& paramfile_path,
                        std::vector<vxa::SapHanaInquireBackupFileRequestEntry> entries,
                        std::vector<vxa::SapHanaInquireBackupFileResponseEntry>* responses) const;
  utils::Status Delete(const std::string& sid, const std::string& db_name,
                       const std::string& backint_path, const std::string& paramfile_path,
                       std::vector<vxa::SapHanaDeleteBackupFileRequestEntry> entries,
                       std::vector<vxa::SapHanaDeleteBackupFileResponseEntry>* responses) const;

  // Runs the command line through su as lower(sid) + "adm", its output
  // appended to kLogDir + "backint_execution_log_" + log_suffix, and waits
  // for it: OK for exit code 0, else a GENERIC failure ("Failed to execute
  // statement. Exit status N", "Child process killed by signal S", "Failed
  // to create child process for executing statement " + command, "Failed to
  // get exit status of child process").
  utils::Status ExecuteBackintCommand(const std::string& command, const std::string& sid,
                                      const std::string& log_suffix) const;

  // The user a run for sid is made as: the SID checked, the user existing
  // and not root.
  utils::Status GetRunUser(const std::string& sid, BackintRunUser* user) const;

  // Creates the file (see the header's comment) and hands it to user; on
  // success *fd holds the open descriptor (write-only), which the caller
  // closes. ERRNO failures "Failed to create backint input/output file: ",
  // "Failed to assign permissions to backint input/output file: " with the
  // path, " Error: " and the errno.
  utils::Status CreateAndSetPermissionsFile(const std::string& path, const BackintRunUser& user,
                                            int* fd) const;
  // Creates the input file and writes one "#EBID" line per entry through
  // its descriptor; "Failed to write into backint input file: " on a failed
  // write.
  utils::Status CreateAndWriteIntoInquireInputFile(
      const std::string& path, const BackintRunUser& user,
      const std::vector<vxa::SapHanaInquireBackupFileRequestEntry>& entries) const;
  utils::Status CreateAndWriteIntoDeleteInputFile(
      const std::string& path, const BackintRunUser& user,
      const std::vector<vxa::SapHanaDeleteBackupFileRequestEntry>& entries) const;

  // Empty *records, then read the output file's records in file order. An
  // unreadable or oversized file fails with "Failed to read from backint
  // output file: " + path + " Error: " + errno.
  utils::Status ParseInquireOutputFile(const std::string& path,
                                       std::vector<InquireBackupOutputFileEntity>* records) const;
  utils::Status ParseDeleteOutputFile(const std::string& path,
                                      std::vector<DeleteBackupOutputFileEntity>* records) const;

  // "#BACKUP" BACKUP, "#NOTFOUND" NOT_FOUND, "#ERROR" ERROR, else UNKNOWN.
  vxa::SapHanaInquireBackupFileStatusType::type GetInquireBackintFileStatus(
      const std::string& keyword) const;
  // "#DELETED" DELETED, "#NOTDELETED" NOT_DELETED, "#NOTFOUND" NOT_FOUND,
  // "#ERROR" ERROR, else UNKNOWN.
  vxa::SapHanaDeleteBackupFileStatusType::type GetDeleteBackintFileStatus(
      const std::string& keyword) const;

  // The value of a token: one pair of enclosing quotes removed, \" read as ".
  std::string RemoveEndingQuotes(std::string text) const;

  // Unlinks both files (an empty path is skipped); failures are only logged.
  void DeleteInputOutputFiles(const std::string& input_path,
                              const std::string& output_path) const;
};

}  // namespace saphana

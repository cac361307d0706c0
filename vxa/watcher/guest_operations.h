// watcher::GuestOps: what the recovery watcher's operations do on the host.
//
// The two virtual operations read and write one variable of the guest-
// information channel (watcher::EsxGuestInfoOps in esx_operations.h talks to
// VMware Tools; watcher::GenericGuestOps, for hosts without a channel,
// always fails). The non-virtual ones run programs, write files and update
// the certificate-information file:
//  - programs run from an argument vector, never through a shell, except a
//    post script, which is a shell command text by its nature, and a
//    configure script without a "#!" line, which the kernel cannot execute
//    (ENOEXEC) and which then runs as /bin/sh <script> <parameter>, as the
//    shell and execvp run such a file; a post script's environment pairs go
//    to its own process only, the agent's environment never changes;
//  - files are replaced whole through the suite's one rewrite (temporary
//    file and rename): an existing file keeps its owner, group and mode, a
//    new one gets 0644 (the configure script 0744), and a link at the path
//    is replaced, never written through;
//  - a script (post or configure) runs to its end with its output read
//    throughout, but only the last kMaxScriptOutputBytes of it are kept, so
//    the agent's memory does not follow what a script prints; the count of
//    bytes dropped before them goes with the status;
//  - nothing here logs a script's text, its parameters or environment
//    values, nor the value of a guest variable: only names and lengths;
//  - the certificate-information file's first line is only ever replaced by
//    a cluster UUID that meets utils::IsValidClusterUuid.
// Called only from the watcher thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "vxa/watcher/operation_status.h"

namespace watcher {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The most of a script's output that is kept: its last bytes.
constexpr size_t kMaxScriptOutputBytes = 1 << 20;

// Placeholder content of a certificate-information file that did not exist.
constexpr char kCertInfoPlaceholder[] = "PleaseUpdateMe\n1";

class GuestOps {
 public:
  virtual ~GuestOps() = default;

  // Reads variable key into *value (which callers pass empty).
  virtual OperationStatus Get(const char* key, std::string* value) = 0;
  // Writes value, unchanged whatever bytes it holds, into variable key.
  virtual OperationStatus Set(const char* key, const std::string& value) = 0;

  // Runs argv[0] (an absolute path) with the rest as its arguments and
  // appends its standard output to *output: the exit code, 128 + the signal
  // number for a program killed by a signal, or -1 when it could not run;
  // then *start_error (when given) holds why (the errno of exec, E2BIG for an
  // argument over the kernel's limit; 0 when the program ran). Logs nothing:
  // the callers know which argument may be shown.
  int ExecArgv(const std::vector<std::string>& argv, std::string* output,
               int* start_error = nullptr);
  // As ExecArgv, but of the output only the last keep_bytes are appended to
  // *output; *cut_bytes (when given) is set to the count dropped before them.
  // The program is never stopped for what it prints.
  int ExecArgvKeepingTail(const std::vector<std::string>& argv, size_t keep_bytes,
                          std::string* output, size_t* cut_bytes, int* start_error = nullptr);
  // Runs command with /bin/sh -c, every pair added to that process's
  // environment (a later pair replaces an earlier one); as
  // ExecArgvKeepingTail with kMaxScriptOutputBytes. A pair with an empty
  // name runs nothing and gives -1.
  int ExecWithOutputWithEnv(const std::string& command, std::string* output,
                            const EnvPairs& pairs, size_t* cut_bytes = nullptr);

  // Replaces path with contents (every byte, NUL included).
  // "Quellix.QuellixScriptFileOpenFailure" when the file cannot be created,
  // "Quellix.QuellixScriptFileWriteFailure" when it cannot be written.
  OperationStatus PersistFileContents(const std::string& path, const std::string& contents,
                                      unsigned new_file_mode = 0644);
  // Writes the base64 content to dir/name.sh, makes it 0744 and runs it with
  // the decoded params as its one argument (through /bin/sh when it has no
  // "#!" line): OK, a USER status with the script's exit code and output, or
  // the INTERNAL failure of a step.
  OperationStatus PersistExecuteScriptWithParams(const std::string& dir, const std::string& name,
                                                 const std::string& content,
                                                 const std::string& params);
  // Replaces the first line of the certificate-information file at path with
  // cluster_uuid (a missing file is first created with the placeholder). A
  // cluster_uuid that fails utils::IsValidClusterUuid changes nothing and
  // gives "Quellix.QuellixScriptFileWriteFailure".
  OperationStatus UpdateCertInfo(const std::string& cluster_uuid, const std::string& path);
};

class GenericGuestOps : public GuestOps {
 public:
  OperationStatus Get(const char* key, std::string* value) override;
  OperationStatus Set(const char* key, const std::string& value) override;
};

}  // namespace watcher

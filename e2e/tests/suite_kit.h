// Test kit of the suite's end-to-end test.
//
// RunSuiteInNamespaces runs the GoogleTest suite in a child that is process 1
// of a new PID namespace with its own mount namespace (testing/namespaces.h),
// with fresh tmpfs over /var/log and over a new empty directory that becomes
// TMPDIR, so nothing the programs write reaches the host; it returns the
// suite's exit status. Without root the suite runs in this process and
// every test skips.
//
// HanaFiles makes the SQLite files that the test's SAP HANA ODBC driver
// (hana_odbc_stand_in.cc) serves: the system overview and host views the
// configuration reads and main.vlm_altered, where the driver records the
// configuration statements; Altered() reads those back.
//
// RunProgram runs a program, optionally as another user; given extra mount
// table lines, in a child with its own mount namespace whose /proc/mounts
// shows them too (a tmpfs over /proc whose entries link to the real procfs,
// except mounts): how a test presents an NFS export as mounted at a plain
// directory. EncipherLegacyPassword stores a password the
// way hana_backint_legacy's parameter files hold it (Base64 of a random IV
// followed by the AES-256-CBC cipher text under the program's key).
//
// StartNamed starts a program in the background under a process name of the
// test's choosing (its argument 0), as another user, with its output
// discarded: how the test presents a running database's monitor process.
// OciStatement writes one statement entry of the stand-in OCI's fixture
// (sql/oracle/oci_standin/oci_standin.h): the exact text, a column per
// letter of kinds ('t' text, 'n' number) and the rows as JSON.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace suite_e2e {

// "" when the suite runs in the namespaces (and *status is its exit status),
// else why not.
std::string RunSuiteInNamespaces(int* status);

class HanaFiles {
 public:
  HanaFiles(const std::string& dir, const std::string& sid, const std::string& instance_number,
            const std::string& host);
  const std::string& dir() const { return dir_; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The statements the driver recorded, in order.
  std::vector<std::string> Altered() const;

 private:
  std::string dir_;
  std::string error_;
};

struct ProgramRun {
  int status = -1;  // exit status, 128 + signal, -1 when it could not run
  std::string out;  // standard output and error
};
// Runs argv (argv[0] the program) with env as the whole environment, as
// uid:gid with its groups when uid is not -1, seeing extra_mounts (when not
// empty) appended to /proc/mounts.
ProgramRun RunProgram(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& extra_mounts,
                             uid_t uid, gid_t gid, const std::string& user);

std::string EncipherLegacyPassword(const std::string& password);

// Runs program with argv (argv[0] the process's name), env as the whole
// environment, as uid:gid with user's groups, standard streams on
// /dev/null. The pid, or -1 when it could not start.
pid_t StartNamed(const std::string& program, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, uid_t uid, gid_t gid,
                 const std::string& user);

// The JSON string literal of text.
std::string JsonText(const std::string& text);
std::string OciStatement(const std::string& sql, const std::string& kinds,
                         const std::string& rows);

}  // namespace suite_e2e

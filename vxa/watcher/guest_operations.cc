#include "vxa/watcher/guest_operations.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "utils/base64.h"
#include "utils/child_io.h"
#include "utils/cluster_uuid.h"
#include "utils/file_rewrite.h"
#include "utils/filesystem.h"
#include "utils/filesystem_interface.h"
#include "utils/log.h"

namespace watcher {
namespace {

constexpr char kEnvProgram[] = "/usr/bin/env";
constexpr char kShell[] = "/bin/sh";

// The last keep bytes of what it is given, in at most twice that memory.
class Tail {
 public:
  explicit Tail(size_t keep) : keep_(keep) {}
  void Add(const char* data, size_t size) {
    if (size >= keep_) {
      cut_ += kept_.size() + size - keep_;
      kept_.assign(data + size - keep_, keep_);
      return;
    }
    kept_.append(data, size);
    if (kept_.size() > 2 * keep_) Trim();
  }
  // The tail, and the bytes dropped before it.
  std::string Take(size_t* cut) {
    Trim();
    *cut = cut_;
    return std::move(kept_);
  }

 private:
  void Trim() {
    if (kept_.size() <= keep_) return;
    const size_t extra = kept_.size() - keep_;
    kept_.erase(0, extra);
    cut_ += extra;
  }
  const size_t keep_;
  std::string kept_;
  size_t cut_ = 0;
};

// Runs argv, whose first member must be an absolute path, to its end with
// its output appended to *captured or, when sink is set, handed to sink as
// it comes. The exit code, *start_error 0; or -1 with *start_error set
// (EINVAL for a path that is not absolute, ECHILD when it was not reaped)
// when it did not run.
int RunCapturing(const std::vector<std::string>& argv, utils::OutputSink sink,
                 std::string* captured, int* start_error) {
  *start_error = 0;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    *start_error = EINVAL;
    return -1;
  }
  utils::ChildSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  spec.capture_output = true;
  spec.exec_failure_exit = 127;
  spec.output_sink = std::move(sink);
  const utils::ChildRun run = utils::RunChild(spec, "", captured, 0);
  if (run.start_error != 0 || !run.io.reaped) {
    *start_error = run.start_error != 0 ? run.start_error : ECHILD;
    return -1;
  }
  return utils::ExitCodeOf(run.io.wait_status);
}

}  // namespace

int GuestOps::ExecArgv(const std::vector<std::string>& argv, std::string* output,
                       int* start_error) {
  int error = 0;
  std::string captured;
  const int result = RunCapturing(argv, nullptr, &captured, &error);
  if (start_error != nullptr) *start_error = error;
  if (error == 0) output->append(captured);
  return result;
}

int GuestOps::ExecArgvKeepingTail(const std::vector<std::string>& argv, size_t keep_bytes,
                                  std::string* output, size_t* cut_bytes, int* start_error) {
  if (cut_bytes != nullptr) *cut_bytes = 0;
  int error = EINVAL;
  int result = -1;
  Tail tail(keep_bytes);
  if (keep_bytes > 0) {
    result = RunCapturing(
        argv, [&tail](const char* data, size_t size) { tail.Add(data, size); }, nullptr, &error);
  }
  if (start_error != nullptr) *start_error = error;
  if (error != 0) return -1;
  size_t cut = 0;
  output->append(tail.Take(&cut));
  if (cut_bytes != nullptr) *cut_bytes = cut;
  return result;
}

int GuestOps::ExecWithOutputWithEnv(const std::string& command, std::string* output,
                                    const EnvPairs& pairs, size_t* cut_bytes) {
  if (cut_bytes != nullptr) *cut_bytes = 0;
  // env(1) sets the pairs for the shell it then starts; "--" ends its
  // options, so a name that starts with "-" is a name.
  std::vector<std::string> argv = {kEnvProgram, "--"};
  for (const auto& pair : pairs) {
    if (pair.first.empty()) {
      CLOG(ERROR) << "An environment variable of the post script has no name; not running it";
      return -1;
    }
    argv.push_back(pair.first + "=" + pair.second);
  }
  argv.insert(argv.end(), {kShell, "-c", command});
  return ExecArgvKeepingTail(argv, kMaxScriptOutputBytes, output, cut_bytes);
}

OperationStatus GuestOps::PersistFileContents(const std::string& path, const std::string& contents,
                                              unsigned new_file_mode) {
  utils::filesystem::RewriteOptions options;
  options.mode = new_file_mode;
  options.keep_existing_attributes = true;
  const int r = utils::filesystem::RewriteFile(path, contents, options,
                                               utils::filesystem::FileSystemInterface::GetDefault().get());
  if (r == 0) return *OperationStatus::OK();
  CLOG(ERROR) << "Failed to open file " << path << ". Error: " << std::strerror(-r);
  if (r == -EIO || r == -ENOSPC || r == -EDQUOT || r == -EFBIG) {
    return OperationStatus::ErrorStatus("Quellix.QuellixScriptFileWriteFailure",
                                        "Failed writing file for persist, filename = " + path);
  }
  return OperationStatus::ErrorStatus("Quellix.QuellixScriptFileOpenFailure",
                                      "Failed opening file for persist, filename = " + path);
}

OperationStatus GuestOps::PersistExecuteScriptWithParams(const std::string& dir,
                                                         const std::string& name,
                                                         const std::string& content,
                                                         const std::string& params) {
  const std::string path = dir + "/" + name + ".sh";
  const std::string script = utils::base64_decode(content);
  if (script.empty()) {
    return OperationStatus::ErrorStatus("Quellix.QuellixScriptContentDecodeFailure", content);
  }
  OperationStatus written = PersistFileContents(path, script, 0744);
  if (!written.ok()) return written;
  // An existing script kept its mode through the rewrite; it must be 0744.
  if (fchmodat(AT_FDCWD, path.c_str(), 0744, AT_SYMLINK_NOFOLLOW) != 0) {
    const std::string why = std::strerror(errno);
    return OperationStatus::ErrorStatus("Quellix.QuellixScriptPermissionUpdateFailure",
                                        "Failed to make " + path + " executable: " + why);
  }
  const std::string decoded_params = utils::base64_decode(params);
  if (decoded_params.empty()) {
    return OperationStatus::ErrorStatus("Quellix.QuellixScriptParameterDecodeFailure", params);
  }
  CLOG(ERROR) << "Command to execute " << path << " with a parameter of "
              << decoded_params.size() << " bytes";
  std::string output;
  size_t cut = 0;
  int start_error = 0;
  int result =
      ExecArgvKeepingTail({path, decoded_params}, kMaxScriptOutputBytes, &output, &cut, &start_error);
  if (start_error == ENOEXEC) {
    // No "#!" line: a shell script, as the shell itself and execvp run it.
    CLOG(INFO) << path << " is not an executable format; running it with " << kShell;
    result = ExecArgvKeepingTail({kShell, path, decoded_params}, kMaxScriptOutputBytes, &output,
                                 &cut, &start_error);
  }
  if (start_error != 0) {
    CLOG(ERROR) << "Could not run " << path << ": " << std::strerror(start_error);
  }
  if (result == 0) {
    CLOG(ERROR) << "Command executed and Log Contents : " << cut + output.size() << " bytes";
    return *OperationStatus::OK();
  }
  return OperationStatus::UserErrorStatus(result, output, cut);
}

OperationStatus GuestOps::UpdateCertInfo(const std::string& cluster_uuid, const std::string& path) {
  if (!utils::IsValidClusterUuid(cluster_uuid)) {
    // The owner line must stay one non-empty line that boot_agent reads back.
    CLOG(ERROR) << "Refusing to record an invalid cluster uuid of " << cluster_uuid.size()
                << " bytes in " << path;
    return OperationStatus::ErrorStatus("Quellix.QuellixScriptFileWriteFailure",
                                        "Invalid cluster uuid for " + path);
  }
  bool exists = false;
  if (utils::filesystem::Exists(path, &exists) == 0 && !exists) {
    CLOG(ERROR) << "Certificate Info file: " << path << " doesn't exist. Creating it.";
    (void)PersistFileContents(path, kCertInfoPlaceholder);
  }
  std::string old_text;
  if (utils::filesystem::FileSystemInterface::GetDefault()->ReadFileIntoString(path, &old_text) != 0) {
    old_text.clear();
  }
  const size_t newline = old_text.find('\n');
  const std::string rest = newline == std::string::npos ? old_text : old_text.substr(newline + 1);
  const std::string new_text = cluster_uuid + "\n" + rest;
  CLOG(ERROR) << "Update Certificate Info File:" << path << " from: " << old_text
              << " to: " << new_text;
  OperationStatus written = PersistFileContents(path, new_text);
  if (!written.ok()) {
    CLOG(ERROR) << "UpdateCertInfo failed";
    return written;
  }
  return *OperationStatus::OK();
}

OperationStatus GenericGuestOps::Get(const char*, std::string*) {
  return OperationStatus::ErrorStatus("Quellix.QuellixGuestInformationFetchFailure", "failed");
}

OperationStatus GenericGuestOps::Set(const char*, const std::string&) {
  return OperationStatus::ErrorStatus("Quellix.QuellixGuestInformationUpdateFailure", "failed");
}

}  // namespace watcher

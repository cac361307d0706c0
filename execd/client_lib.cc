#include "execd/client_lib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "utils/child_io.h"
#include "utils/log.h"
#include "utils/stringutils.h"

DEFINE_string(socket_path_prefix, "/run/velmor",
              "Path to directory where Execd's 'exec_control_sock' file is located.");
DEFINE_int32(execd_daemon_uid, -1,
             "User id, besides root, that the exec daemon may run as and own its socket "
             "directory with; -1 trusts root only.");

namespace execd {

const char kChildOutputName[] = "execd";

namespace {

constexpr size_t kReadChunk = 4096;

std::string ErrnoText(int err) { return strerror(err); }

bool TrustedUid(uid_t uid) {
  return uid == 0 || (FLAGS_execd_daemon_uid >= 0 &&
                      uid == static_cast<uid_t>(FLAGS_execd_daemon_uid));
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// A descriptor (close-on-exec) for a command's "inherited" stream: a copy
// of given when the caller named one, else the exec daemon's children's
// own output file, else /dev/null. Never this process's standard streams.
int InheritedStreamFd(int given) {
  if (given >= 0) return fcntl(given, F_DUPFD_CLOEXEC, 0);
  const int fd = utils::OpenChildOutputFile(kChildOutputName);
  if (fd >= 0) return fd;
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY);
}

// Logs that the peer named by `what` is not trusted; -1 with errno EPERM.
int RefusePeer(const std::string& what) {
  CLOG(ERROR) << what << "; refusing it";
  errno = EPERM;
  return -1;
}

}  // namespace

execd_process_ctx::execd_process_ctx() { init(FLAGS_socket_path_prefix); }

execd_process_ctx::execd_process_ctx(const std::string& directory) { init(directory); }

execd_process_ctx::~execd_process_ctx() { close_client_context(); }

void execd_process_ctx::init(const std::string& directory) {
  stdin_fd_ = stdout_fd_ = stderr_fd_ = -1;
  connection_ = -1;
  passed_stdin_ = passed_stdout_ = passed_stderr_ = -1;
  error_ = 0;
  exit_status_ = 0;
  spawn_failure_ = 0;
  started_value_ = 0;
  ofile_flags_ = 0;
  user_id_ = 0;
  stream_ = nullptr;
  workdir_ = ".";
  set_socket_paths(directory);
}

bool execd_process_ctx::daemon_available() const {
  struct stat st;
  return ::stat(socket_path_.c_str(), &st) == 0;
}

int execd_process_ctx::set_context_user(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size == -1) size = 1024;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pwd;
  struct passwd* result = nullptr;
  int rc;
  for (;;) {
    rc = getpwnam_r(name.c_str(), &pwd, buf.data(), buf.size(), &result);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  error_ = rc;
  if (rc != 0) {
    error_text_ = "getpwnam_r() internal failure: " + ErrnoText(rc);
    return -1;
  }
  if (result == nullptr) {
    error_text_ = "User " + name + " not found";
    error_ = ENOENT;
    return -1;
  }
  user_name_ = pwd.pw_name;
  user_id_ = pwd.pw_uid;
  return 0;
}

int execd_process_ctx::connect_execd() {
  connection_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection_ < 0) return record_failure(errno, "Failed to create socket: ");
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  int rc;
  if (socket_path_.size() >= sizeof(addr.sun_path)) {
    // A cut path would name another socket.
    errno = ENAMETOOLONG;
    rc = -1;
  } else {
    memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
    rc = check_peer();
    if (rc == 0) {
      do {
        rc = ::connect(connection_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) rc = check_peer_credentials();
    }
  }
  if (rc != 0) {
    return record_failure(errno != 0 ? errno : EIO,
                          "Failed to connect to execd: " + socket_path_ + ", ");
  }
  return 0;
}

int execd_process_ctx::check_peer() {
  std::string dir = socket_path_.substr(0, socket_path_.rfind('/'));
  if (dir.empty()) dir = "/";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return -1;
  if (!TrustedUid(st.st_uid) || (st.st_mode & S_IWOTH) != 0) {
    std::ostringstream what;
    what << "Exec daemon socket directory " << dir << " is owned by uid " << st.st_uid
         << " with mode " << std::oct << (st.st_mode & 07777);
    return RefusePeer(what.str());
  }
  return 0;
}

int execd_process_ctx::check_peer_credentials() {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(connection_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  if (!TrustedUid(cred.uid)) {
    return RefusePeer("Exec daemon runs as uid " + std::to_string(cred.uid) + " (pid " +
                      std::to_string(cred.pid) + ")");
  }
  return 0;
}

int execd_process_ctx::record_failure(int err, const std::string& text) {
  error_ = err;
  error_text_ = text + ErrnoText(err);
  CLOG(ERROR) << error_text_;
  errno = err;
  return -1;
}

void execd_process_ctx::record_local_failure(const std::string& text) {
  int err = errno != 0 ? errno : EIO;
  close_client_context();
  exit_status_ = 256;
  record_failure(err, text);
}

int execd_process_ctx::execd_spawn(const char* command, const char* const* argv,
                                   const char* const* envp, stdio_channel_t stdin_channel,
                                   stdio_channel_t stdout_channel,
                                   stdio_channel_t stderr_channel) {
  // Whatever a previous command left open goes first.
  close_client_context();
  command_ = command != nullptr ? command : "";
  error_ = 0;
  exit_status_ = 0;
  spawn_failure_ = 0;

  if (connect_execd() != 0) {
    spawn_failure_ = -1;
    record_local_failure("Connection failure");
    return -1;
  }
  std::string message;
  if (create_command_message(&message, command, argv, envp, workdir_, stdin_channel,
                             stdout_channel, stderr_channel, stdout_file_, stderr_file_,
                             ofile_flags_, user_name_, user_id_) == 0) {
    spawn_failure_ = -3;
    errno = EINVAL;
    record_local_failure("Failed to create command message");
    return -1;
  }
  int p[2];
  if (stdin_channel == CHANNEL_STDIN_PIPE) {
    if (pipe2(p, O_CLOEXEC) != 0) {
      spawn_failure_ = -3;
      record_local_failure("Failed to create pipe: ");
      return -1;
    }
    stdin_fd_ = p[1];
    passed_stdin_ = p[0];
  }
  if (stdout_channel == CHANNEL_STDOUT_INHERIT) {
    passed_stdout_ = InheritedStreamFd(output_fd_);
    if (passed_stdout_ < 0) {
      spawn_failure_ = -3;
      record_local_failure("Dup of stdout failed: ");
      return -1;
    }
  } else if (stdout_channel == CHANNEL_STDOUT_PIPE) {
    if (pipe2(p, O_CLOEXEC) != 0) {
      spawn_failure_ = -3;
      record_local_failure("Failed to create pipe: ");
      return -1;
    }
    stdout_fd_ = p[0];
    passed_stdout_ = p[1];
  }
  if (stderr_channel == CHANNEL_STDERR_INHERIT) {
    // Both inherited: one open of the output file serves both streams.
    passed_stderr_ = stdout_channel == CHANNEL_STDOUT_INHERIT
                         ? fcntl(passed_stdout_, F_DUPFD_CLOEXEC, 0)
                         : InheritedStreamFd(output_fd_);
  } else if (stderr_channel == CHANNEL_STDERR_PIPE) {
    if (pipe2(p, O_CLOEXEC) != 0) {
      spawn_failure_ = -3;
      record_local_failure("Failed to create pipe: ");
      return -1;
    }
    stderr_fd_ = p[0];
    passed_stderr_ = p[1];
  }

  output_buffer out;
  out.payload = message.data();
  out.length = message.size();
  out.stdin_fd = passed_stdin_;
  out.stdout_fd = passed_stdout_;
  out.stderr_fd = passed_stderr_;
  if (send_message(connection_, out) != 0) {
    spawn_failure_ = -2;
    record_local_failure("Failed to send message to server");
    return -1;
  }
  CloseFd(&passed_stdin_);
  CloseFd(&passed_stdout_);
  CloseFd(&passed_stderr_);
  return read_replies();
}

int execd_process_ctx::read_replies() {
  int failures = 0;
  int result = 0;
  input_buffer in;
  for (;;) {
    if (recv_message(connection_, &in, -1) != 0) {
      if (failures == 0) {
        error_ = errno;
        error_text_ = "Execd connection closed unexpectedly: " + ErrnoText(error_);
        CLOG(ERROR) << error_text_;
      }
      ++failures;
      result = -2;
      break;
    }
    try {
      std::string code = get_string(&in);
      if (code == kExecError) {
        error_ = get_int(&in);
        error_text_ = get_string(&in);
        ++failures;
        result = -4;
        continue;
      }
      if (code == kExecDone) {
        started_value_ = get_int(&in);
        if (failures == 0) break;
        continue;
      }
      if (code == kExecStatus && failures != 0) {
        exit_status_ = get_int(&in);
        break;
      }
      CLOG(ERROR) << "Invalid response code: " << code;
      if (failures == 0) {
        error_text_ = "Invalid reponse code: " + code;
        error_ = EINVAL;
        failures = 1;
        result = -2;
      }
      break;
    } catch (const buffer_exception&) {
      error_text_ = "Invalid response from server: " + in.text();
      CLOG(ERROR) << error_text_;
      error_ = EINVAL;
      errno = EINVAL;
      return -2;
    }
  }
  if (failures != 0) {
    errno = error_;
    exit_status_ = 256;
    CLOG(ERROR) << error_text_;
  }
  return result;
}

int execd_process_ctx::execd_spawn(const char* command, const char* const* argv,
                                   const char* const* envp, stdio_channel_t stdin_channel,
                                   const char* stdout_file, const char* stderr_file,
                                   int ofile_flags) {
  ofile_flags_ = ofile_flags;
  if (stdout_file != nullptr) stdout_file_ = stdout_file;
  stdio_channel_t stderr_channel;
  if (stdout_file != nullptr && stderr_file != nullptr && strcmp(stdout_file, stderr_file) == 0) {
    stderr_channel = CHANNEL_STDERR_TO_STDOUT;
  } else {
    stderr_channel = CHANNEL_STDERR_FILE;
    if (stderr_file != nullptr) stderr_file_ = stderr_file;
  }
  return execd_spawn(command, argv, envp, stdin_channel, CHANNEL_STDOUT_FILE, stderr_channel);
}

int execd_process_ctx::execd_system(const char* command) {
  bool probe = command == nullptr || *command == '\0';
  if (probe) command = "exit 0";
  const char* args[] = {"-c", command, nullptr};
  int rc = execd_spawn("/bin/sh", args, nullptr, CHANNEL_STDIN_NONE, CHANNEL_STDOUT_INHERIT,
                       CHANNEL_STDERR_INHERIT);
  if (rc == 0 && error_ == 0) {
    execd_close(CLOSE_WAIT);
    if (probe) return get_exitcode() == 0 ? 1 : 0;
    return exit_status_;
  }
  int err = error_ != 0 ? error_ : EIO;
  CLOG(ERROR) << "execd_spawn failed in execd_system";
  execd_close(CLOSE_ABORT);
  errno = err;
  return -1;
}

FILE* execd_process_ctx::execd_popen(const char* command, const char* type) {
  stdio_channel_t in_channel;
  stdio_channel_t out_channel;
  bool reading;
  if (type != nullptr && type[0] == 'r') {
    in_channel = CHANNEL_STDIN_NONE;
    out_channel = CHANNEL_STDOUT_PIPE;
    reading = true;
  } else if (type != nullptr && type[0] == 'w') {
    in_channel = CHANNEL_STDIN_PIPE;
    out_channel = CHANNEL_STDOUT_FILE;
    reading = false;
  } else {
    error_text_ = "Invalid type in execd_popen";
    CLOG(ERROR) << error_text_;
    error_ = EINVAL;
    errno = EINVAL;
    return nullptr;
  }
  const char* args[] = {"-c", command, nullptr};
  int rc = execd_spawn("/bin/sh", command != nullptr ? args : nullptr, nullptr, in_channel,
                       out_channel, CHANNEL_STDERR_INHERIT);
  if (rc == 0 && error_ == 0) {
    stream_ = reading ? fdopen(stdout_fd_, "r") : fdopen(stdin_fd_, "w");
    if (stream_ != nullptr) return stream_;
    error_ = errno != 0 ? errno : EIO;
    error_text_ = "fdopen failed in execd_popen: " + ErrnoText(error_);
  }
  int err = error_ != 0 ? error_ : EIO;
  CLOG(ERROR) << "execd_spawn failed in execd_popen";
  execd_close(CLOSE_ABORT);
  errno = err;
  return nullptr;
}

bool execd_process_ctx::start_stream_copy(std::string* out, std::string* err) {
  if (connection_ < 0) {
    errno = EINVAL;
    return false;
  }
  if (out != nullptr) out->clear();
  if (err != nullptr) err->clear();
  return true;
}

int execd_process_ctx::execd_stream_output(std::string* out, std::string* err) {
  if (!start_stream_copy(out, err)) return -1;
  return pump_streams(nullptr, out, err);
}

int execd_process_ctx::execd_stream_io(const std::string& input, std::string* out,
                                       std::string* err) {
  if (!start_stream_copy(out, err)) return -1;
  if (stdin_fd_ >= 0 && !input.empty()) {
    int flags = fcntl(stdin_fd_, F_GETFL);
    if (flags >= 0) fcntl(stdin_fd_, F_SETFL, flags | O_NONBLOCK);
  }
  if (input.empty() && close_stdin() != 0) return -1;
  ScopedSigpipeBlock no_sigpipe;
  return pump_streams(&input, out, err);
}

int execd_process_ctx::pump_streams(const std::string* input, std::string* out,
                                    std::string* err) {
  size_t written = 0;
  char buf[kReadChunk];
  for (;;) {
    struct pollfd fds[3];
    int* ends[3];
    int n = 0;
    for (int* end : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
      if (*end < 0 || (end == &stdin_fd_ && input == nullptr)) continue;
      fds[n].fd = *end;
      fds[n].events = end == &stdin_fd_ ? POLLOUT : (POLLIN | POLLERR);
      fds[n].revents = 0;
      ends[n++] = end;
    }
    if (n == 0) return 0;
    int rc = poll(fds, n, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return record_failure(errno, "Poll error in stream output: ");
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (ends[i] == &stdin_fd_) {
        ssize_t put;
        do {
          put = ::write(stdin_fd_, input->data() + written, input->size() - written);
        } while (put < 0 && errno == EINTR);
        if (put < 0 && errno == EAGAIN) continue;
        if (put <= 0) {
          const int failure = put < 0 ? errno : EPIPE;
          CloseFd(&stdin_fd_);
          return record_failure(failure, "Failed to write to stdin: ");
        }
        written += static_cast<size_t>(put);
        if (written == input->size() && close_stdin() != 0) return -1;
        continue;
      }
      ssize_t got;
      do {
        got = ::read(*ends[i], buf, sizeof(buf));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        CloseFd(ends[i]);
        continue;
      }
      const bool is_out = ends[i] == &stdout_fd_;
      std::string* sink = is_out ? out : err;
      const size_t n = static_cast<size_t>(got);
      if (sink != nullptr) {
        sink->append(buf, n);
      } else if (is_out) {
        write_n(STDOUT_FILENO, n, buf);
      } else {
        // Logged once the command's status is known (execd_close).
        if (errors_kept_.size() < utils::kMaxLoggedErrorBytes) {
          errors_kept_.append(buf, std::min(n, utils::kMaxLoggedErrorBytes - errors_kept_.size()));
        }
        errors_taken_ += n;
      }
    }
  }
}

int execd_process_ctx::close_stdin() {
  if (stream_ != nullptr && stdin_fd_ >= 0 && fileno(stream_) == stdin_fd_) {
    fclose(stream_);
    stream_ = nullptr;
    stdin_fd_ = -1;
    return 0;
  }
  if (stdin_fd_ < 0) return 0;
  int rc = ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (rc != 0) return record_failure(errno, "Failed to close stdin: ");
  return 0;
}

int execd_process_ctx::execd_close(close_mode mode) {
  if (connection_ < 0) return 0;
  if (mode == CLOSE_ABORT) {
    exit_status_ = 256;
    close_client_context();
    return 0;
  }
  if (error_ != 0) {
    close_client_context();
    return 0;
  }
  // The command sees the end of its input and output before its status is
  // awaited.
  close_local_ends();

  input_buffer in;
  if (recv_message(connection_, &in, -1) == 0) {
    try {
      std::string code = get_string(&in);
      if (code == kExecStatus) {
        exit_status_ = get_int(&in);
        close_client_context();
        return 0;
      }
      CLOG(ERROR) << "Invalid return code in execd_close: " << code;
    } catch (const buffer_exception&) {
      CLOG(ERROR) << "Invalid return buf in execd_close: " << in.text();
    }
  }
  exit_status_ = 256;
  close_client_context();
  return -1;
}

void execd_process_ctx::log_errors() {
  if (errors_taken_ > 0) {
    utils::LogChildErrors(utils::ShowControlBytes(command_) + " (through the exec daemon)",
                          errors_kept_, errors_taken_, exit_status_ != 0);
  }
  errors_kept_.clear();
  errors_taken_ = 0;
}

void execd_process_ctx::close_client_context() {
  log_errors();
  CloseFd(&connection_);
  close_local_ends();
  error_text_.clear();
}

void execd_process_ctx::close_local_ends() {
  int stream_fd = -1;
  if (stream_ != nullptr) {
    stream_fd = fileno(stream_);
    fclose(stream_);
    stream_ = nullptr;
  }
  for (int* end : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*end == stream_fd) {
      *end = -1;
    } else {
      CloseFd(end);
    }
  }
  CloseFd(&passed_stdin_);
  CloseFd(&passed_stdout_);
  CloseFd(&passed_stderr_);
}

bool execd_process_ctx::execd_is_alive() const {
  if (connection_ < 0) return false;
  struct pollfd p;
  p.fd = connection_;
  p.events = 0;
  p.revents = 0;
  int rc = poll(&p, 1, 0);
  if (rc <= 0) return false;
  return (p.revents & (POLLERR | POLLIN | POLLHUP)) == 0;
}

int execd_process_ctx::get_exitcode() const {
  int low = exit_status_ & 0x7f;
  if (low == 0) return (exit_status_ >> 8) & 0xff;
  if (low != 0x7f) return low;
  return exit_status_;
}

}  // namespace execd

#include "execd/execd_lib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <vector>

#include "utils/log.h"

namespace execd {

const char kExecControlSockName[] = "exec_control_sock";
const char kExecGeneric[] = "EXEC-GENERIC";
const char kExecDone[] = "EXEC-DONE";
const char kExecError[] = "EXEC-ERROR";
const char kExecStatus[] = "EXEC-STATUS";

namespace {

constexpr size_t kMaxSocketPath = 4095;
constexpr uint32_t kMaxEntries = 1000;

const char* const kParamNames[] = {"arg_count",   "env_count",   "dup_stderr", "workdir",
                                   "stdout_file", "stderr_file", "use_user",   "ofile_flags"};
constexpr size_t kKnownParams = sizeof(kParamNames) / sizeof(kParamNames[0]);

std::string ErrnoText(int err) { return strerror(err); }

void PutParam(std::string* out, const char* name, uint32_t value, const std::string& text) {
  context_base::put_string(out, name);
  context_base::put_uint(out, value);
  context_base::put_string(out, text);
}

size_t CountEntries(const char* const* array) {
  size_t n = 0;
  if (array != nullptr) {
    while (array[n] != nullptr) ++n;
  }
  return n;
}

char* HeapCopy(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Calls put(p, left) until all n bytes went; the count, or -1.
template <typename Put>
ssize_t PutAll(size_t n, const void* buf, Put put) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t put_now = put(p + done, n - done);
    if (put_now < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(put_now);
  }
  return static_cast<ssize_t>(done);
}

// The msghdr of one socket message: one data part and, for nfds > 0, a
// zeroed control area sized for nfds descriptors (at most three).
class SocketMessage {
 public:
  SocketMessage(void* data, size_t length, int nfds) {
    iov_.iov_base = data;
    iov_.iov_len = length;
    memset(&msg_, 0, sizeof(msg_));
    msg_.msg_iov = &iov_;
    msg_.msg_iovlen = 1;
    if (nfds > 0) {
      memset(control_, 0, sizeof(control_));
      msg_.msg_control = control_;
      msg_.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
    }
  }
  SocketMessage(const SocketMessage&) = delete;
  SocketMessage& operator=(const SocketMessage&) = delete;

  struct msghdr& msg() { return msg_; }

 private:
  struct iovec iov_;
  struct msghdr msg_;
  alignas(struct cmsghdr) char control_[CMSG_SPACE(3 * sizeof(int))];
};

// poll() for input on fd, repeated on EINTR; poll's result.
int PollIn(int fd, int timeout_ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// ---- input_buffer -----------------------------------------------------------

input_buffer::~input_buffer() { close_fds(); }

void input_buffer::reset(size_t size) {
  if (capacity_ < size) {
    data_.reset(new char[size]);
    capacity_ = size;
  }
  length_ = size;
  position_ = 0;
}

const char* input_buffer::take(size_t n) {
  if (n > length_ - position_) throw buffer_exception();
  const char* p = data_.get() + position_;
  position_ += n;
  return p;
}

int input_buffer::take_fd(int position) {
  int fd = fds_[position];
  fds_[position] = -1;
  return fd;
}

void input_buffer::close_fds() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// ---- context_base -----------------------------------------------------------

context_base::context_base()
    : max_msg_len_(0), max_arg_entries_(kMaxEntries), max_env_entries_(kMaxEntries) {
  long arg_max = sysconf(_SC_ARG_MAX);
  if (arg_max <= 0 || arg_max > INT32_MAX) arg_max = 2 * 1024 * 1024;
  max_msg_len_ = static_cast<uint32_t>(arg_max);
}

void context_base::set_socket_paths(const std::string& directory) {
  socket_path_ = directory + "/" + kExecControlSockName;
  if (socket_path_.size() > kMaxSocketPath) socket_path_.resize(kMaxSocketPath);
}

void context_base::put_byte(std::string* out, uint8_t value) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%-3u", static_cast<unsigned>(value));
  out->append(buf, kByteFieldWidth);
}

void context_base::put_int(std::string* out, int32_t value) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%-12d", value);
  out->append(buf, kIntFieldWidth);
}

void context_base::put_uint(std::string* out, uint32_t value) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%-12u", value);
  out->append(buf, kIntFieldWidth);
}

void context_base::put_string(std::string* out, const std::string& value) {
  put_uint(out, static_cast<uint32_t>(value.size()));
  out->append(value);
}

int64_t context_base::get_ranged_number(input_buffer* in, size_t width, int64_t minimum,
                                        int64_t maximum) {
  const char* p = in->take(width);
  std::string field(p, width);
  // Parsing stops at the first blank; strtoll needs a terminated text.
  std::string digits = field.substr(0, field.find(' '));
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE) throw buffer_exception("Value could not be parsed: " + field);
  if (value < minimum || value > maximum) {
    throw buffer_exception("Value out of range (" + std::to_string(minimum) + "," +
                           std::to_string(maximum) + "): " + std::to_string(value));
  }
  return value;
}

uint8_t context_base::get_byte(input_buffer* in) {
  return static_cast<uint8_t>(get_ranged_number(in, kByteFieldWidth, 0, 255));
}

int32_t context_base::get_int(input_buffer* in) {
  return static_cast<int32_t>(get_ranged_number(in, kIntFieldWidth, INT32_MIN, INT32_MAX));
}

uint32_t context_base::get_uint(input_buffer* in) {
  return static_cast<uint32_t>(get_ranged_number(in, kIntFieldWidth, 0, UINT32_MAX));
}

std::string context_base::get_string(input_buffer* in) {
  uint32_t length = get_uint(in);
  const char* p = in->take(length);
  return std::string(p, length);
}

void context_base::new_params_list(param_list* params) {
  params->clear();
  for (const char* name : kParamNames) (*params)[name] = exec_param();
  (*params)["workdir"].text = ".";
}

uint64_t context_base::create_command_message(
    std::string* out, const char* command, const char* const* argv, const char* const* envp,
    const std::string& workdir, stdio_channel_t stdin_channel, stdio_channel_t stdout_channel,
    stdio_channel_t stderr_channel, const std::string& stdout_file,
    const std::string& stderr_file, int ofile_flags, const std::string& user,
    uint32_t uid) const {
  out->clear();
  if (command == nullptr) {
    CLOG(ERROR) << "Command to execute not provided!";
    return 0;
  }
  put_string(out, kExecGeneric);
  put_string(out, stdin_channel == CHANNEL_STDIN_PIPE ? "stdin" : "");
  put_string(out, stdout_channel == CHANNEL_STDOUT_INHERIT || stdout_channel == CHANNEL_STDOUT_PIPE
                      ? "stdout"
                      : "");
  put_string(out, stderr_channel == CHANNEL_STDERR_INHERIT || stderr_channel == CHANNEL_STDERR_PIPE
                      ? "stderr"
                      : "");
  size_t argc = CountEntries(argv);
  size_t envc = CountEntries(envp);
  put_int(out, static_cast<int32_t>(kKnownParams));
  PutParam(out, "arg_count", argv != nullptr ? static_cast<uint32_t>(argc) : 0, "");
  PutParam(out, "env_count", envp != nullptr ? static_cast<uint32_t>(envc) : 0, "");
  PutParam(out, "dup_stderr", stderr_channel == CHANNEL_STDERR_TO_STDOUT ? 1 : 0, "");
  PutParam(out, "workdir", 0, workdir.empty() ? "." : workdir);
  PutParam(out, "stdout_file", 0, stdout_file);
  PutParam(out, "stderr_file", 0, stderr_file);
  PutParam(out, "use_user", uid, user);
  PutParam(out, "ofile_flags", static_cast<uint32_t>(ofile_flags), "");
  put_byte(out, 1);
  put_string(out, command);
  for (size_t i = 0; i < argc; ++i) {
    put_byte(out, 2);
    put_string(out, argv[i]);
  }
  for (size_t i = 0; i < envc; ++i) {
    put_byte(out, 3);
    put_string(out, envp[i]);
  }
  return out->size();
}

int context_base::parse_command_message(input_buffer* in, char*** argv_out, char*** envp_out,
                                        std::string* command, std::string* stdin_tag,
                                        std::string* stdout_tag, std::string* stderr_tag,
                                        param_list* params, std::string* error_text) const {
  *argv_out = nullptr;
  *envp_out = nullptr;
  auto fail = [&](const std::string& text) {
    *error_text = text;
    errno = EINVAL;
    return -1;
  };
  if (get_string(in) != kExecGeneric) return fail("Invalid command code");
  *stdin_tag = get_string(in);
  *stdout_tag = get_string(in);
  *stderr_tag = get_string(in);
  command->clear();

  int32_t nparams = get_int(in);
  if (nparams > static_cast<int32_t>(params->size())) {
    return fail("Unsupported parameter count: " + std::to_string(nparams) +
                ", max: " + std::to_string(params->size()));
  }
  CLOG(INFO) << "Nparams: " << nparams;
  for (int32_t i = 0; i < nparams; ++i) {
    std::string name = get_string(in);
    uint32_t value = get_uint(in);
    std::string text = get_string(in);
    auto it = params->find(name);
    if (it != params->end()) {
      it->second.value = value;
      it->second.text = text;
      CLOG(INFO) << name << ": " << value << ", " << text;
    } else {
      CLOG(WARNING) << "Unrecognized parameter: " << name << " value: " << value << ", "
                    << text << " ignoring...";
    }
  }

  uint64_t arg_count = (*params)["arg_count"].value;
  uint64_t env_count = (*params)["env_count"].value;
  if (arg_count + 2 > max_arg_entries_) {
    return fail("Too many command arguments. Max: " + std::to_string(max_arg_entries_));
  }
  if (env_count != 0 && env_count + 1 > max_env_entries_) {
    return fail("Too many environment variables. Max: " + std::to_string(max_env_entries_));
  }
  const size_t arg_slots = arg_count + 2;
  const size_t env_slots = env_count + 1;
  // Owned here until handed out: every error path frees what was copied.
  char** args = static_cast<char**>(calloc(arg_slots, sizeof(char*)));
  char** envs = env_count != 0 ? static_cast<char**>(calloc(env_slots, sizeof(char*))) : nullptr;
  auto release = [&]() {
    free_str_array(args, arg_slots);
    free_str_array(envs, env_slots);
  };
  if (args == nullptr || (env_count != 0 && envs == nullptr)) {
    release();
    errno = ENOMEM;
    *error_text = "Out of memory";
    return -1;
  }
  size_t nargs = 0;
  size_t nenvs = 0;
  try {
    while (!in->eof()) {
      uint8_t type = get_byte(in);
      std::string value = get_string(in);
      if (value.empty()) {
        release();
        return fail("Empty value in command args block.");
      }
      if (type == 1) {
        if (!command->empty()) {
          release();
          return fail("Duplicate command string: " + value);
        }
        *command = value;
        args[0] = HeapCopy(value);
        CLOG(INFO) << "Command: " << value;
      } else if (type == 2) {
        if (nargs < arg_count) {
          args[1 + nargs] = HeapCopy(value);
          ++nargs;
          CLOG(INFO) << "Argument [" << nargs << "]: " << value;
        } else {
          CLOG(ERROR) << "Ignoring extra argument string " << value;
        }
      } else if (type == 3) {
        if (nenvs < env_count) {
          envs[nenvs] = HeapCopy(value);
          ++nenvs;
          CLOG(INFO) << "Environ [" << nenvs << "]: " << value;
        } else {
          CLOG(ERROR) << "Ignoring extra environ string " << value;
        }
      }
    }
  } catch (...) {
    release();
    throw;
  }
  *argv_out = args;
  *envp_out = envs;
  return 0;
}

void context_base::create_exec_done_message(std::string* out, int32_t value) {
  put_string(out, kExecDone);
  put_int(out, value);
}

void context_base::create_error_message(std::string* out, int32_t code,
                                        const std::string& text) {
  put_string(out, kExecError);
  put_int(out, code);
  put_string(out, text);
}

void context_base::create_status_message(std::string* out, int32_t status) {
  put_string(out, kExecStatus);
  put_int(out, status);
}

int context_base::send_message(int socket, const output_buffer& out) const {
  int fds[3];
  int nfds = 0;
  for (int fd : {out.stdin_fd, out.stdout_fd, out.stderr_fd}) {
    if (fd >= 0) fds[nfds++] = fd;
  }
  if (out.length == 0 || out.length > (UINT32_MAX - 3) / 4) {
    CLOG(ERROR) << "Invalid message length to send: " << out.length;
    errno = EINVAL;
    return -1;
  }
  char header[32];
  snprintf(header, sizeof(header), "%-12u", static_cast<uint32_t>(out.length * 4 + nfds));
  if (send_n(socket, kHeaderSize, header) != static_cast<ssize_t>(kHeaderSize)) {
    int err = errno;
    CLOG(ERROR) << "Write buffer length failed: " << ErrnoText(err);
    errno = err;
    return -1;
  }
  SocketMessage socket_message(const_cast<char*>(out.payload), out.length, nfds);
  struct msghdr& msg = socket_message.msg();
  if (nfds > 0) {
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(nfds * sizeof(int));
    memcpy(CMSG_DATA(cmsg), fds, nfds * sizeof(int));
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    int err = errno;
    CLOG(ERROR) << "Send buffer failed: " << ErrnoText(err);
    errno = err;
    return -1;
  }
  // A stream socket may take a large payload in parts; the descriptors went
  // with the first one.
  if (static_cast<uint64_t>(sent) < out.length) {
    size_t rest = out.length - sent;
    if (send_n(socket, rest, out.payload + sent) != static_cast<ssize_t>(rest)) {
      int err = errno != 0 ? errno : EPIPE;
      CLOG(ERROR) << "Send buffer failed: " << ErrnoText(err);
      errno = err;
      return -1;
    }
  }
  return 0;
}

int context_base::recv_message(int socket, input_buffer* in, int timeout_ms) const {
  in->close_fds();
  char header[kHeaderSize + 1];
  ssize_t got = read_n(socket, timeout_ms, kHeaderSize, header);
  if (got != static_cast<ssize_t>(kHeaderSize)) {
    int err = got < 0 ? errno : ECONNRESET;
    CLOG(ERROR) << "Read " << (got < 0 ? 0 : got) << " bytes expecting " << kHeaderSize
                << " Error: " << ErrnoText(err);
    errno = err;
    return -1;
  }
  header[kHeaderSize] = '\0';
  std::string header_text(header, kHeaderSize);
  std::string digits = header_text.substr(0, header_text.find(' '));
  errno = 0;
  char* end = nullptr;
  long long number = strtoll(digits.c_str(), &end, 10);
  bool bad_number = errno == ERANGE || end == digits.c_str() || *end != '\0';
  long long length = number / 4;
  int nfds = static_cast<int>(number % 4);
  if (bad_number || length <= 0 || length > static_cast<long long>(max_msg_len_)) {
    CLOG(ERROR) << "Invalid buffer length from client: " << header_text;
    errno = EINVAL;
    return -1;
  }
  in->reset(static_cast<size_t>(length));
  if (nfds > 0) CLOG(INFO) << "Number of FDs " << nfds;

  SocketMessage socket_message(in->get(), static_cast<size_t>(length), nfds);
  struct msghdr& msg = socket_message.msg();
  ssize_t n;
  do {
    n = recvmsg(socket, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    CLOG(ERROR) << "Recv buffer failure: " << ErrnoText(err);
    errno = err;
    return -1;
  }

  // Take ownership of whatever descriptors arrived before anything else can
  // fail, so none leaks.
  std::vector<int> received;
  int level = SOL_SOCKET;
  int type = SCM_RIGHTS;
  bool expected_size = false;
  if (nfds > 0) {
    for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(&msg, cmsg)) {
      if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
        size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
          received.push_back(fd);
        }
      }
      if (cmsg == CMSG_FIRSTHDR(&msg)) {
        level = cmsg->cmsg_level;
        type = cmsg->cmsg_type;
        expected_size = cmsg->cmsg_len == CMSG_LEN(nfds * sizeof(int));
      }
    }
  }
  auto drop_received = [&]() {
    for (int fd : received) ::close(fd);
  };

  if (n < length) {
    // Interrupted or cut short: read the rest before looking at it.
    if (n == 0) {
      drop_received();
      CLOG(ERROR) << "Recv buffer failure: " << ErrnoText(ECONNRESET);
      errno = ECONNRESET;
      return -1;
    }
    size_t rest = static_cast<size_t>(length - n);
    if (read_n(socket, timeout_ms, rest, in->get() + n) != static_cast<ssize_t>(rest)) {
      int err = errno != 0 ? errno : ECONNRESET;
      drop_received();
      CLOG(ERROR) << "Recv buffer failure: " << ErrnoText(err);
      errno = err;
      return -1;
    }
  }

  if (nfds > 0 && expected_size) {
    if (level != SOL_SOCKET) {
      drop_received();
      CLOG(ERROR) << "Invalid cmsg level: " << level;
      errno = EINVAL;
      return -1;
    }
    if (type != SCM_RIGHTS) {
      drop_received();
      CLOG(ERROR) << "Invalid cmsg type: " << type;
      errno = EINVAL;
      return -1;
    }
    for (int i = 0; i < nfds && i < static_cast<int>(received.size()); ++i) {
      in->set_fd(i, received[i]);
    }
    for (size_t i = nfds; i < received.size(); ++i) ::close(received[i]);
  } else {
    // A missing or differently sized control message is ignored; descriptors
    // it carried are not kept open.
    drop_received();
  }
  return 0;
}

// ---- Descriptor helpers -----------------------------------------------------

ssize_t read_with_timeout(int fd, int timeout_ms, size_t n, void* buf) {
  const int r = PollIn(fd, timeout_ms);
  if (r < 0) return -1;
  if (r == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t read_n(int fd, int timeout_ms, size_t n, void* buf) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t got;
    if (timeout_ms != -1) {
      got = read_with_timeout(fd, timeout_ms, n - done, p + done);
    } else {
      got = ::read(fd, p + done, n - done);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

ssize_t write_n(int fd, size_t n, const void* buf) {
  return PutAll(n, buf, [fd](const char* p, size_t left) { return ::write(fd, p, left); });
}

ssize_t send_n(int socket, size_t n, const void* buf) {
  return PutAll(n, buf, [socket](const char* p, size_t left) {
    return ::send(socket, p, left, MSG_NOSIGNAL);
  });
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask_);
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  int saved = errno;
  if (!was_pending_) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) >= 0 || errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  errno = saved;
}

int accept_with_timeout(int fd, int timeout_ms) {
  const int r = PollIn(fd, timeout_ms);
  if (r < 0) return -1;
  if (r == 0) return 0;
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int dup2_r(int fd, int fd2) {
  int r;
  do {
    r = dup2(fd, fd2);
  } while (r < 0 && errno == EINTR);
  return r;
}

void free_str_array(char** array, size_t count) {
  if (array == nullptr) return;
  for (size_t i = 0; i < count; ++i) free(array[i]);
  free(array);
}

}  // namespace execd

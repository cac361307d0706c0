// Message codec of the exec daemon protocol, shared by the daemon and its
// clients.
//
// Every message is a 12-byte header (the decimal text of payload length * 4 +
// number of passed descriptors, "%-12u") followed by the payload, sent with
// sendmsg; up to three standard-stream descriptors travel as one SCM_RIGHTS
// control message. Payload fields are fixed-width decimal text (byte: 3
// characters, int and uint: 12 characters) and length-prefixed strings.
// Decoding errors throw buffer_exception; send_message and recv_message log
// every failure at ERROR and return -1 with errno set. Received descriptors
// are owned by the input_buffer (close-on-exec) until taken with take_fd;
// whatever is not taken is closed. A context_base belongs to one thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

namespace execd {

// How a spawned command's standard streams are connected.
enum stdio_channel_t {
  CHANNEL_STDIN_PIPE = 1,
  CHANNEL_STDIN_NONE = 2,
  CHANNEL_STDOUT_PIPE = 3,
  CHANNEL_STDOUT_FILE = 4,
  CHANNEL_STDERR_PIPE = 5,
  CHANNEL_STDERR_FILE = 6,
  CHANNEL_STDERR_TO_STDOUT = 7,
  CHANNEL_STDOUT_INHERIT = 8,
  CHANNEL_STDERR_INHERIT = 9,
};

// File name of the daemon's socket inside its directory.
extern const char kExecControlSockName[];
// Size of a message header.
constexpr size_t kHeaderSize = 12;
// Widths of the numeric payload fields.
constexpr size_t kByteFieldWidth = 3;
constexpr size_t kIntFieldWidth = 12;

// Message codes.
extern const char kExecGeneric[];
extern const char kExecDone[];
extern const char kExecError[];
extern const char kExecStatus[];

class buffer_exception : public std::exception {
 public:
  buffer_exception() : message_("Buffer access beyond bounds") {}
  explicit buffer_exception(std::string message) : message_(std::move(message)) {}
  ~buffer_exception() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// One message to send; descriptors of -1 are not passed.
struct output_buffer {
  const char* payload = nullptr;
  uint64_t length = 0;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// One received message and the descriptors that came with it.
class input_buffer {
 public:
  input_buffer() = default;
  ~input_buffer();
  input_buffer(const input_buffer&) = delete;
  input_buffer& operator=(const input_buffer&) = delete;

  // Makes room for size bytes (reallocating only when the capacity is
  // smaller), sets the length to size and the read position to 0.
  void reset(size_t size);
  char* get() { return data_.get(); }
  const char* get() const { return data_.get(); }
  bool eof() const { return position_ == length_; }
  size_t length() const { return length_; }
  size_t position() const { return position_; }
  // The next n payload bytes; advances the read position. Throws
  // buffer_exception when fewer than n remain.
  const char* take(size_t n);
  // The payload as text (for error messages).
  std::string text() const { return std::string(get() ? get() : "", length_); }

  // Received descriptors in arrival order (positions 0..2); -1 when absent.
  int fd(int position) const { return fds_[position]; }
  void set_fd(int position, int fd) { fds_[position] = fd; }
  // Hands descriptor `position` to the caller; the buffer forgets it.
  int take_fd(int position);
  // Closes every received descriptor still held.
  void close_fds();

 private:
  int fds_[3] = {-1, -1, -1};
  std::unique_ptr<char[]> data_;
  size_t position_ = 0;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// A parameter of a command request.
struct exec_param {
  uint32_t value = 0;
  std::string text;
};
using param_list = std::map<std::string, exec_param>;

class context_base {
 public:
  context_base();

  // socket path = directory + "/" + "exec_control_sock" (at most 4095
  // characters are kept).
  void set_socket_paths(const std::string& directory);
  const std::string& socket_path() const { return socket_path_; }
  uint32_t max_message_length() const { return max_msg_len_; }
  uint32_t max_arg_entries() const { return max_arg_entries_; }
  uint32_t max_env_entries() const { return max_env_entries_; }
  // For tests and daemons that need other limits.
  void set_max_message_length(uint32_t length) { max_msg_len_ = length; }

  // Field encoders: append one field to out.
  static void put_byte(std::string* out, uint8_t value);
  static void put_int(std::string* out, int32_t value);
  static void put_uint(std::string* out, uint32_t value);
  static void put_string(std::string* out, const std::string& value);

  // Field decoders; throw buffer_exception.
  static uint8_t get_byte(input_buffer* in);
  static int32_t get_int(input_buffer* in);
  static uint32_t get_uint(input_buffer* in);
  static std::string get_string(input_buffer* in);
  // Reads a number field of `width` characters and checks it against
  // [minimum, maximum].
  static int64_t get_ranged_number(input_buffer* in, size_t width, int64_t minimum,
                                   int64_t maximum);

  // Fills params with the eight known parameters and their defaults.
  static void new_params_list(param_list* params);

  // Replaces out with a command request; returns its length, or 0 when
  // command is null. argv (the arguments after the program) and envp are
  // null-terminated and may be null.
  uint64_t create_command_message(std::string* out, const char* command,
                                  const char* const* argv, const char* const* envp,
                                  const std::string& workdir, stdio_channel_t stdin_channel,
                                  stdio_channel_t stdout_channel,
                                  stdio_channel_t stderr_channel,
                                  const std::string& stdout_file,
                                  const std::string& stderr_file, int ofile_flags,
                                  const std::string& user, uint32_t uid) const;

  // Daemon side: decodes a command request. params must hold the defaults
  // (new_params_list). On success *argv_out has arg_count + 2 slots (program,
  // arguments, null) and *envp_out env_count + 1 slots (or is null when
  // env_count is 0); free both with free_str_array. Returns 0, or -1 with
  // errno EINVAL and error_text set (nothing left allocated). Codec errors
  // throw buffer_exception.
  int parse_command_message(input_buffer* in, char*** argv_out, char*** envp_out,
                            std::string* command, std::string* stdin_tag,
                            std::string* stdout_tag, std::string* stderr_tag,
                            param_list* params, std::string* error_text) const;

  // Daemon-side reply builders: append the reply's fields to out.
  static void create_exec_done_message(std::string* out, int32_t value);
  static void create_error_message(std::string* out, int32_t code, const std::string& text);
  static void create_status_message(std::string* out, int32_t status);

  // 0, or -1 (logged, errno set).
  int send_message(int socket, const output_buffer& out) const;
  // 0, or -1 (logged, errno set). timeout_ms -1 waits without limit.
  int recv_message(int socket, input_buffer* in, int timeout_ms) const;

 protected:
  std::string socket_path_;
  uint32_t max_msg_len_;
  uint32_t max_arg_entries_;
  uint32_t max_env_entries_;
};

// Descriptor helpers.
// Reads until n bytes arrived or the stream ended; the count, or -1.
ssize_t read_n(int fd, int timeout_ms, size_t n, void* buf);
// Writes all n bytes; the count, or -1.
ssize_t write_n(int fd, size_t n, const void* buf);
// The same on a socket, where a peer that has gone makes it fail with EPIPE
// instead of ending the process with SIGPIPE.
ssize_t send_n(int socket, size_t n, const void* buf);
// Waits up to timeout_ms for readability and reads once; -1 on poll failure
// or time-out (errno ETIMEDOUT).
ssize_t read_with_timeout(int fd, int timeout_ms, size_t n, void* buf);
// -1 on poll failure, 0 on time-out, else the result of accept().
int accept_with_timeout(int fd, int timeout_ms);
// While alive, writes of the calling thread to a pipe without reader fail
// with EPIPE instead of ending the process with SIGPIPE; the signal such a
// write raised is consumed before the old signal mask returns.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  bool was_pending_;
  sigset_t old_mask_;
};
// dup2, repeated while interrupted.
int dup2_r(int fd, int fd2);
// Frees count texts of array, then the array (null is fine).
void free_str_array(char** array, size_t count);

}  // namespace execd

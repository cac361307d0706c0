// The exec daemon's message codec as either side reads it: any bytes on the
// control socket are received message by message (header, then payload)
// and each payload is decoded as the daemon decodes a command request and
// as the client decodes a reply.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <glog/logging.h>

#include "execd/execd_lib.h"

namespace {

using execd::context_base;
using execd::input_buffer;

void DecodeRequest(const context_base& daemon, input_buffer* in) {
  char** argv = nullptr;
  char** envp = nullptr;
  std::string command, stdin_tag, stdout_tag, stderr_tag, error;
  execd::param_list params;
  context_base::new_params_list(&params);
  try {
    if (daemon.parse_command_message(in, &argv, &envp, &command, &stdin_tag, &stdout_tag,
                                     &stderr_tag, &params, &error) == 0) {
      const size_t args = params["arg_count"].value + 2;
      const size_t envs = params["env_count"].value + 1;
      // Every slot up to the null one is readable.
      for (size_t i = 0; i < args && argv[i] != nullptr; ++i) (void)*argv[i];
      for (size_t i = 0; envp != nullptr && i < envs && envp[i] != nullptr; ++i) (void)*envp[i];
      execd::free_str_array(argv, args);
      execd::free_str_array(envp, envs);
    }
  } catch (const execd::buffer_exception&) {
  }
}

void DecodeReply(input_buffer* in) {
  try {
    const std::string code = context_base::get_string(in);
    if (code == execd::kExecError) {
      context_base::get_int(in);
      context_base::get_string(in);
    } else {
      context_base::get_int(in);
    }
  } catch (const execd::buffer_exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread peer([&] {
    size_t done = 0;
    while (done < size) {
      const ssize_t w = ::send(fds[0], data + done, size - done, MSG_NOSIGNAL);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::shutdown(fds[0], SHUT_WR);
  });
  const context_base daemon;
  input_buffer in;
  for (int messages = 0; messages < 64; ++messages) {
    if (daemon.recv_message(fds[1], &in, 1000) != 0) break;
    DecodeRequest(daemon, &in);
    in.reset(in.length());
    DecodeReply(&in);
    in.close_fds();
  }
  ::shutdown(fds[1], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}

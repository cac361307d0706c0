// The exec daemon's message codec as either side reads it: any bytes on the
// control socket are received message by message (header, then payload)
// and each payload is decoded as the daemon decodes a command request and
// as the client decodes a reply. The same bytes, cut at NUL bytes into a
// command, its arguments and environment, are also encoded as the client
// encodes a request: the daemon must decode exactly those texts.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// Encodes texts[0] with arguments texts[1..n/2] and the rest as its
// environment, decodes the request and checks that it is the same.
void RoundTrip(const context_base& codec, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  std::vector<const char*> argv, envp;
  const size_t args = (texts.size() - 1) / 2;
  for (size_t i = 1; i <= args; ++i) argv.push_back(texts[i].c_str());
  for (size_t i = args + 1; i < texts.size(); ++i) envp.push_back(texts[i].c_str());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  std::string message;
  if (codec.create_command_message(&message, texts[0].c_str(), argv.data(), envp.data(), "/tmp",
                                   execd::CHANNEL_STDIN_PIPE, execd::CHANNEL_STDOUT_PIPE,
                                   execd::CHANNEL_STDERR_TO_STDOUT, "", "", 0, "root",
                                   0) == 0) {
    __builtin_trap();
  }
  input_buffer in;
  in.reset(message.size());
  std::memcpy(in.get(), message.data(), message.size());
  char** argv_out = nullptr;
  char** envp_out = nullptr;
  std::string command, stdin_tag, stdout_tag, stderr_tag, error;
  execd::param_list params;
  context_base::new_params_list(&params);
  if (codec.parse_command_message(&in, &argv_out, &envp_out, &command, &stdin_tag, &stdout_tag,
                                  &stderr_tag, &params, &error) != 0) {
    __builtin_trap();
  }
  if (command != texts[0] || argv_out[0] == nullptr || texts[0] != argv_out[0]) __builtin_trap();
  for (size_t i = 0; i < args; ++i) {
    if (argv_out[1 + i] == nullptr || texts[1 + i] != argv_out[1 + i]) __builtin_trap();
  }
  if (argv_out[args + 1] != nullptr) __builtin_trap();
  const size_t envs = texts.size() - 1 - args;
  for (size_t i = 0; i < envs; ++i) {
    if (envp_out == nullptr || envp_out[i] == nullptr || texts[args + 1 + i] != envp_out[i]) {
      __builtin_trap();
    }
  }
  execd::free_str_array(argv_out, args + 2);
  execd::free_str_array(envp_out, envs + 1);
}

// The non-empty NUL-separated pieces of data, at most 17.
std::vector<std::string> Texts(const uint8_t* data, size_t size) {
  std::vector<std::string> texts;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p < end && texts.size() < 17) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', end - p));
    const char* stop = nul != nullptr ? nul : end;
    if (stop > p) texts.emplace_back(p, stop);
    p = stop + 1;
  }
  return texts;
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
  RoundTrip(daemon, Texts(data, size));
  return 0;
}

// Two-thread OpenSSL copy over a loopback TCP connection.
#include "testing/tls_copy_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_kit {

namespace {

constexpr char kCipher[] = "ECDHE-RSA-AES256-GCM-SHA384";

std::string SslError(const std::string& what) {
  std::string text = what;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    text += std::string(": ") + buf;
  }
  return text;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxDeleter>;
using Ssl = std::unique_ptr<SSL, SslDeleter>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Ctx MakeCtx(bool server, const std::string& key, const std::string& cert, std::string* error) {
  Ctx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    *error = SslError("SSL_CTX_new");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx.get(), kCipher) != 1) {
    *error = SslError("cipher list");
    return nullptr;
  }
  if (server) {
    if (SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      *error = SslError("server key or certificate");
      return nullptr;
    }
  } else {
    if (SSL_CTX_load_verify_locations(ctx.get(), cert.c_str(), nullptr) != 1) {
      *error = SslError("trusted certificate");
      return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

}  // namespace

TlsCopyResult TlsLoopbackCopy(uint64_t bytes, size_t buffer_size, const std::string& key_path,
                              const std::string& cert_path) {
  TlsCopyResult result;
  if (buffer_size == 0) buffer_size = 1;
  std::string error;
  Ctx server_ctx = MakeCtx(true, key_path, cert_path, &error);
  Ctx client_ctx = server_ctx ? MakeCtx(false, key_path, cert_path, &error) : nullptr;
  if (!server_ctx || !client_ctx) {
    result.error = error;
    return result;
  }

  Fd listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.fd, 1) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    result.error = "cannot listen on loopback";
    return result;
  }

  std::mutex mu;
  std::string writer_error;
  std::thread writer([&]() {
    Fd fd;
    fd.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd.fd < 0 || ::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      std::lock_guard<std::mutex> lock(mu);
      writer_error = "connect failed";
      return;
    }
    Ssl ssl(SSL_new(client_ctx.get()));
    SSL_set_fd(ssl.get(), fd.fd);
    if (SSL_connect(ssl.get()) != 1) {
      std::lock_guard<std::mutex> lock(mu);
      writer_error = SslError("SSL_connect");
      return;
    }
    std::vector<char> buffer(buffer_size, 'x');
    uint64_t left = bytes;
    while (left > 0) {
      const int n = static_cast<int>(std::min<uint64_t>(left, buffer.size()));
      const int w = SSL_write(ssl.get(), buffer.data(), n);
      if (w <= 0) {
        std::lock_guard<std::mutex> lock(mu);
        writer_error = SslError("SSL_write");
        return;
      }
      left -= static_cast<uint64_t>(w);
    }
    SSL_shutdown(ssl.get());
  });

  std::string reader_error;
  {
    Fd fd;
    fd.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd.fd < 0) {
      reader_error = "accept failed";
    } else {
      Ssl ssl(SSL_new(server_ctx.get()));
      SSL_set_fd(ssl.get(), fd.fd);
      if (SSL_accept(ssl.get()) != 1) {
        reader_error = SslError("SSL_accept");
      } else {
        const auto start = std::chrono::steady_clock::now();
        std::vector<char> buffer(buffer_size);
        while (result.bytes < bytes) {
          const int r = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
          if (r <= 0) {
            reader_error = SslError("SSL_read");
            break;
          }
          result.bytes += static_cast<uint64_t>(r);
        }
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
  }
  writer.join();
  if (!reader_error.empty() || !writer_error.empty()) {
    result.error = reader_error.empty() ? writer_error : reader_error;
    return result;
  }
  result.ok = true;
  if (result.seconds > 0) {
    result.mib_per_s = static_cast<double>(result.bytes) / (1024.0 * 1024.0) / result.seconds;
  }
  return result;
}

}  // namespace testing_kit

#include "utils/thrift/ssl.h"

#include <errno.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/thrift/peer.h"
#include "utils/thrift/record_gather.h"
#include "utils/thrift/transport.h"

DEFINE_string(thrift_client_ssl_cipher_list, "ECDHE-RSA-AES256-GCM-SHA384",
              "Thrift SSL cipher suites (colon-separated)");
DEFINE_string(thrift_server_ssl_cipher_list,
              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA",
              "Thrift SSL cipher suites for server socket (colon-seperated)");
DEFINE_string(thrift_ssl_dhparam, "", "Path to SSL DHParam file");
DEFINE_int32(thrift_server_tls_handshake_timeout, 30,
             "Seconds an accepted Thrift connection has to complete its TLS handshake (0 or "
             "less: only the receive time-out applies)");
DEFINE_string(cluster_ssl_priv_key_file, "/var/lib/velmor/certs/cluster.pem",
              "Path to Cluster SSL Private Key");
DEFINE_string(cluster_ssl_trusted_cert_file, "/var/lib/velmor/certs/cluster.crt",
              "Path to Cluster SSL Trusted Certificate");

namespace utils {
namespace thrift {

using apache::thrift::transport::AccessManager;
using apache::thrift::transport::SSLContext;
using apache::thrift::transport::SSLProtocol;
using apache::thrift::transport::TSSLException;
using apache::thrift::transport::TSSLSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TTransportException;

namespace {

// The library's TLS socket with public constructors, so that a factory can
// hand every socket the suite's configuration.
class ConfiguredSSLSocket : public TSSLSocket, public GatheredWriter, public PeerCertificateSource {
 public:
  explicit ConfiguredSSLSocket(std::shared_ptr<SSLContext> ctx)
      : TSSLSocket(std::move(ctx), GetThriftConfiguration()) {}
  ConfiguredSSLSocket(std::shared_ptr<SSLContext> ctx, std::shared_ptr<THRIFT_SOCKET> listener)
      : TSSLSocket(std::move(ctx), std::move(listener), GetThriftConfiguration()) {}
  ConfiguredSSLSocket(std::shared_ptr<SSLContext> ctx, THRIFT_SOCKET socket)
      : TSSLSocket(std::move(ctx), socket, GetThriftConfiguration()) {}
  ConfiguredSSLSocket(std::shared_ptr<SSLContext> ctx, THRIFT_SOCKET socket,
                      std::shared_ptr<THRIFT_SOCKET> listener)
      : TSSLSocket(std::move(ctx), socket, std::move(listener), GetThriftConfiguration()) {}
  ConfiguredSSLSocket(std::shared_ptr<SSLContext> ctx, const std::string& host, int port)
      : TSSLSocket(std::move(ctx), host, port, GetThriftConfiguration()) {}
  ConfiguredSSLSocket(std::shared_ptr<SSLContext> ctx, const std::string& host, int port,
                      std::shared_ptr<THRIFT_SOCKET> listener)
      : TSSLSocket(std::move(ctx), host, port, std::move(listener), GetThriftConfiguration()) {}
  // The server end of socket whose handshake ssl (on socket) has completed:
  // the library's first handshake step then finds it done and only checks
  // the peer's verification result, without any I/O.
  ConfiguredSSLSocket(std::shared_ptr<SSLContext> ctx, THRIFT_SOCKET socket, SSL* ssl,
                      std::shared_ptr<THRIFT_SOCKET> listener)
      : TSSLSocket(std::move(ctx), socket, std::move(listener), GetThriftConfiguration()) {
    ssl_ = ssl;
  }
  // The base destructor's close() would not reach the override below.
  ~ConfiguredSSLSocket() override { close(); }

  // Once the handshake is done: the peer's certificate's digest, computed
  // once for the connection.
  std::string PeerCertificateDigest() override {
    if (!peer_digest_.empty() || ssl_ == nullptr) return peer_digest_;
    const X509* certificate = SSL_get0_peer_certificate(ssl_);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), md, &n) != 1) return "";
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
      peer_digest_ += kHex[md[i] >> 4];
      peer_digest_ += kHex[md[i] & 15];
    }
    return peer_digest_;
  }

  // The peer as a number ("a.b.c.d:port", "[v6]:port"), without the name
  // lookup the library's getOrigin makes.
  const std::string getOrigin() const override {
    const auto* address = reinterpret_cast<const sockaddr*>(&cachedPeerAddr_);
    if (address->sa_family == AF_INET) return PeerText(address, sizeof(sockaddr_in));
    if (address->sa_family == AF_INET6) return PeerText(address, sizeof(sockaddr_in6));
    return TSSLSocket::getOrigin();
  }
  // Once the handshake is done, the records of a write of more than one
  // record are gathered into socket writes of up to RecordGather::kCapacity
  // bytes (utils/thrift/record_gather.h) instead of one send per record, and
  // all of them are sent before write returns. Nothing is left gathered
  // between calls, so reads (which a concurrent client makes on another
  // thread while one writes) never touch the write side.
  void write(const uint8_t* buf, uint32_t len) override {
    const Part part{buf, len};
    WriteParts(&part, 1);
  }
  // As write, for the parts together: the records of all of them share the
  // gathered socket writes.
  void WriteParts(const Part* parts, size_t count) override {
    if (!checkHandshake()) initializeHandshake();
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) total += parts[i].len;
    RecordGather* gather = total > kOneRecord ? Gather() : nullptr;
    if (gather == nullptr) {
      for (size_t i = 0; i < count; ++i) WriteAll(parts[i].data, parts[i].len);
      return;
    }
    gather->SetGathering(true);
    try {
      for (size_t i = 0; i < count; ++i) WriteAll(parts[i].data, parts[i].len);
    } catch (...) {
      gather->SetGathering(false);
      throw;
    }
    gather->SetGathering(false);
    WriteGathered();
  }
  uint32_t write_partial(const uint8_t* buf, uint32_t len) override {
    const Part part{buf, len};
    WriteParts(&part, 1);
    return len;
  }

  // Before the handshake has completed nothing can have been written, and
  // the library's flush and close would first try to finish the handshake
  // (each attempt waiting out the receive time-out for a silent peer).
  void flush() override {
    if (checkHandshake()) TSSLSocket::flush();
  }
  void close() override {
    if (!checkHandshake() && ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    TSSLSocket::close();
  }

 private:
  std::string peer_digest_;
  static constexpr uint32_t kOneRecord = 16384;  // largest plaintext of one TLS record

  // The gathering filter of this connection's write side, put in place once
  // the handshake is done (WriteParts has seen to it); null when there is no
  // connection or OpenSSL cannot make the filter (writes then go as the
  // library makes them).
  RecordGather* Gather() {
    if (ssl_ == nullptr) return nullptr;
    BIO* socket_bio = SSL_get_wbio(ssl_);
    if (socket_bio == nullptr) return nullptr;
    if (RecordGather* existing = GatherOf(socket_bio)) return existing;
    BIO* filter = NewRecordGather();
    if (filter == nullptr) return nullptr;
    // The filter holds its own reference to the socket BIO, which the read
    // side keeps using; SSL_set0_wbio drops the one the write side held.
    BIO_up_ref(socket_bio);
    BIO_push(filter, socket_bio);
    SSL_set0_wbio(ssl_, filter);
    return GatherOf(filter);
  }

  // Writes what the filter holds, waiting for room in the socket as the
  // library's own writes do (send time-out, interruption), then frees the
  // filter's buffer.
  void WriteGathered() {
    BIO* filter = SSL_get_wbio(ssl_);
    if (filter == nullptr) return;
    for (;;) {
      ERR_clear_error();
      errno = 0;
      if (BIO_flush(filter) == 1) {
        if (RecordGather* gather = GatherOf(filter)) gather->ReleaseBuffer();
        return;
      }
      if (!BIO_should_retry(filter)) {
        const int err = errno;
        throw TTransportException(TTransportException::UNKNOWN,
                                  std::string("TLS socket write failed: ") +
                                      (err != 0 ? std::strerror(err) : "connection lost"));
      }
      WaitFor(POLLOUT);
    }
  }

  // SSL_write of all of buf, waiting for room in the socket (or, while
  // OpenSSL needs to read first, for input) under the send time-out.
  void WriteAll(const uint8_t* buf, uint32_t len) {
    uint32_t written = 0;
    while (written < len) {
      ERR_clear_error();
      errno = 0;
      const int n = SSL_write(ssl_, buf + written, static_cast<int>(len - written));
      if (n > 0) {
        written += static_cast<uint32_t>(n);
        continue;
      }
      const int err = errno;
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_WRITE ||
          (error == SSL_ERROR_SYSCALL && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR))) {
        WaitFor(POLLOUT);
        continue;
      }
      if (error == SSL_ERROR_WANT_READ) {
        WaitFor(POLLIN);
        continue;
      }
      std::string why = TakeSslErrorText();
      if (why.empty()) why = err != 0 ? std::strerror(err) : "connection lost";
      throw TTransportException(TTransportException::UNKNOWN, "SSL_write: " + why);
    }
  }

  // Waits until the socket is ready for events (POLLOUT or POLLIN alone),
  // at most the send time-out; throws TIMED_OUT past it and INTERRUPTED when
  // the server stops.
  void WaitFor(short events) {
    const auto limit = std::chrono::milliseconds(sendTimeout_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      struct pollfd fds[2] = {{socket_, events, 0}, {-1, POLLIN, 0}};
      nfds_t count = 1;
      if (interruptListener_) {
        fds[1].fd = *interruptListener_;
        count = 2;
      }
      int timeout = -1;
      if (sendTimeout_ > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      const int ready = ::poll(fds, count, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw TTransportException(TTransportException::UNKNOWN,
                                  std::string("poll: ") + std::strerror(errno));
      }
      if (ready == 0) {
        throw TTransportException(TTransportException::TIMED_OUT,
                                  "TLS write made no progress within " +
                                      std::to_string(sendTimeout_) + " ms");
      }
      if (count == 2 && (fds[1].revents & POLLIN) != 0) {
        throw TTransportException(TTransportException::INTERRUPTED, "Interrupted");
      }
      // Ready, or failed (POLLERR, POLLHUP): the next SSL_write tells which.
      if (fds[0].revents != 0) return;
    }
  }
};

void WarnIfKeyReadableByOthers(const std::string& path) {
  struct stat st;
  if (utils::filesystem::Stat(path, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    CLOG(WARNING) << "Private key file " << path << " is readable by group or others";
  }
}

}  // namespace

ThriftSSLParams::ThriftSSLParams(const std::string& key, const std::string& certificate,
                                 const std::string& trusted_file, const std::string& trusted_dir,
                                 SSLProtocol protocol_in)
    : private_key_path(key),
      certificate_path(certificate),
      trusted_certificates_path(trusted_file),
      trusted_certificates_dir(trusted_dir),
      protocol(protocol_in) {}

ThriftSSLParams::ThriftSSLParams(const std::string& key, const std::string& certificate,
                                 const std::string& trusted_file, SSLProtocol protocol_in)
    : ThriftSSLParams(key, certificate, trusted_file, "", protocol_in) {}

ThriftSSLParams ThriftSSLParams::Disabled() {
  ThriftSSLParams params("", "", "", "", apache::thrift::transport::TLSv1_2);
  params.enabled = false;
  return params;
}

TSSLSocketFactoryWithECDHE::TSSLSocketFactoryWithECDHE(SSLProtocol protocol, bool quiet_shutdown)
    : TSSLSocketFactory(protocol) {
  EnableDHE();
  EnableECDHE();
  SSL_CTX_set_options(ctx_->get(), SSL_OP_NO_SSLv3);
  // Each receive takes in the rest of a record and what follows of the next
  // one, instead of one record header and then its body. The read buffer
  // stays one record long: OpenSSL moves whatever remains in it to its front
  // before each record it takes from it, so with a buffer of several records
  // a reader that falls behind copies every byte several times over and
  // falls further behind.
  SSL_CTX_set_read_ahead(ctx_->get(), 1);
  if (quiet_shutdown) SSL_CTX_set_quiet_shutdown(ctx_->get(), 1);
}

void TSSLSocketFactoryWithECDHE::EnableDHE() {
  const std::string path = FLAGS_thrift_ssl_dhparam;
  if (path.empty()) return;
  errno = 0;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    const int err = errno != 0 ? errno : EIO;
    ERR_clear_error();
    CPLOGE(ERROR, -err) << "Cannot open the file " << path
                        << " cipher suites with Diffie-Hellman will be disabled.";
    return;
  }
  EVP_PKEY* params = PEM_read_bio_Parameters(bio, nullptr);
  BIO_free(bio);
  if (params == nullptr || !EVP_PKEY_is_a(params, "DH")) {
    EVP_PKEY_free(params);
    ERR_clear_error();
    CLOG(ERROR) << "Error reading DHParam path " << path
                << " cipher suites with Diffie-Hellman will be disabled.";
    return;
  }
  // On success the context owns the parameters.
  if (SSL_CTX_set0_tmp_dh_pkey(ctx_->get(), params) != 1) {
    const unsigned long code = ERR_get_error();
    EVP_PKEY_free(params);
    ERR_clear_error();
    CLOG(ERROR) << "Error setting DHParam (openssl err: " << code << ")"
                << " cipher suites with Diffie-Hellman will be disabled.";
  }
}

void TSSLSocketFactoryWithECDHE::EnableECDHE() {
  if (SSL_CTX_set1_groups_list(ctx_->get(), "prime256v1") != 1) {
    ERR_clear_error();
    CLOG(ERROR) << "Cannot get EC_KEY for ECDHE, cipher suites with "
                << "Elipitic Curve Diffie-Hellman will be disabled.";
  }
}

void TSSLSocketFactoryWithECDHE::loadTrustedCertificates(const char* path, const char* capath) {
  if (path == nullptr) {
    throw TTransportException(TTransportException::BAD_ARGS,
                              "loadTrustedCertificates: <path> is NULL");
  }
  if (SSL_CTX_load_verify_locations(ctx_->get(), path, capath) != 1) {
    ERR_clear_error();
    throw TSSLException("SSL_CTX_load_verify_locations failed");
  }
}

std::shared_ptr<TSSLSocket> TSSLSocketFactoryWithECDHE::Setup(std::shared_ptr<TSSLSocket> socket) {
  socket->server(server());
  if (access_manager_ == nullptr && !server()) {
    access_manager_ = std::make_shared<apache::thrift::transport::DefaultClientAccessManager>();
  }
  if (access_manager_ != nullptr) socket->access(access_manager_);
  return socket;
}

std::shared_ptr<TSSLSocket> TSSLSocketFactoryWithECDHE::createSocket() {
  return Setup(std::make_shared<ConfiguredSSLSocket>(ctx_));
}

std::shared_ptr<TSSLSocket> TSSLSocketFactoryWithECDHE::createSocket(
    std::shared_ptr<THRIFT_SOCKET> interrupt_listener) {
  return Setup(std::make_shared<ConfiguredSSLSocket>(ctx_, std::move(interrupt_listener)));
}

std::shared_ptr<TSSLSocket> TSSLSocketFactoryWithECDHE::createSocket(THRIFT_SOCKET socket) {
  return Setup(std::make_shared<ConfiguredSSLSocket>(ctx_, socket));
}

std::shared_ptr<TSSLSocket> TSSLSocketFactoryWithECDHE::createSocket(
    THRIFT_SOCKET socket, std::shared_ptr<THRIFT_SOCKET> interrupt_listener) {
  return Setup(std::make_shared<ConfiguredSSLSocket>(ctx_, socket, std::move(interrupt_listener)));
}

std::shared_ptr<TSSLSocket> TSSLSocketFactoryWithECDHE::AcceptedSocket(
    THRIFT_SOCKET socket, SSL* ssl, std::shared_ptr<THRIFT_SOCKET> interrupt_listener) {
  auto accepted =
      std::make_shared<ConfiguredSSLSocket>(ctx_, socket, ssl, std::move(interrupt_listener));
  // The server end whatever this factory's own mode: the library's listening
  // socket, which would set it, is not in use.
  accepted->server(true);
  if (access_manager_ != nullptr) accepted->access(access_manager_);
  return accepted;
}

std::shared_ptr<TSSLSocket> TSSLSocketFactoryWithECDHE::createSocket(const std::string& host,
                                                                     int port) {
  return Setup(std::make_shared<ConfiguredSSLSocket>(ctx_, host, port));
}

std::shared_ptr<TSSLSocket> TSSLSocketFactoryWithECDHE::createSocket(
    const std::string& host, int port, std::shared_ptr<THRIFT_SOCKET> interrupt_listener) {
  return Setup(
      std::make_shared<ConfiguredSSLSocket>(ctx_, host, port, std::move(interrupt_listener)));
}

void TSSLSocketFactoryWithECDHE::access(std::shared_ptr<AccessManager> manager) {
  access_manager_ = manager;
  TSSLSocketFactory::access(std::move(manager));
}

void TSSLSocketFactoryCustomVerification::AuthenticateWithCallback(bool required,
                                                                   VerifyCallback callback,
                                                                   void* arg) {
  const int mode = required ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE;
  SSL_CTX_set_verify(ssl_ctx(), mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ssl_ctx(), callback, arg);
}

AccessManager::Decision IgnoreCommonNameAccessManager::verify(const sockaddr_storage&) noexcept {
  return ALLOW;
}

AccessManager::Decision IgnoreCommonNameAccessManager::verify(const std::string&, const char*,
                                                              int) noexcept {
  return ALLOW;
}

AccessManager::Decision IgnoreCommonNameAccessManager::verify(const sockaddr_storage&,
                                                              const char*, int) noexcept {
  return ALLOW;
}

void InitThriftSSL(bool fips) {
  static std::once_flag once;
  std::call_once(once, [fips] {
    if (fips) {
      if (OSSL_PROVIDER_load(nullptr, "fips") == nullptr ||
          EVP_default_properties_enable_fips(nullptr, 1) != 1) {
        CLOG(FATAL) << "Failed to initialize FIPS mode. Aborting.";
      }
      CLOG(INFO) << "FIPS mode successfully initialized";
    } else {
      CLOG(INFO) << "Skipping FIPS initialization";
    }
    TSSLSocketFactory::setManualOpenSSLInitialization(true);
    apache::thrift::transport::initializeOpenSSL();
    CLOG(INFO) << "Initialized Thrift SSL";
  });
}

void CleanupThriftSSL() { apache::thrift::transport::cleanupOpenSSL(); }

namespace {

// How the files of one end are named when they do not load.
struct FileNames {
  const char* key;
  const char* certificate;
  const char* trusted;
};
// A server's files are the daemons' flags.
constexpr FileNames kServerFileNames = {"--ssl_priv_key=", "--ssl_pub_key=", "--ssl_trusted_cert="};
constexpr FileNames kClientFileNames = {"Private key ", "Certificate ", "Trusted certificates "};

// Runs load; its failure is thrown again naming the file and what it should
// have held.
template <typename Load>
void LoadNamed(const std::string& name, const std::string& path, const char* what, Load load) {
  try {
    load();
  } catch (const TTransportException& e) {
    throw TSSLException(name + path + ": does not load as " + what + ": " + e.what());
  }
}

// Loads key then certificate, and checks that they belong together (OpenSSL
// otherwise drops a mismatched key silently and every handshake fails later).
void LoadKeyAndCertificate(TSSLSocketFactoryWithECDHE* factory, const ThriftSSLParams& params,
                           const FileNames& names) {
  LoadPrivateKeyFile(factory, names.key, params.private_key_path);
  LoadNamed(names.certificate, params.certificate_path, "a certificate",
            [&] { factory->loadCertificate(params.certificate_path.c_str(), "PEM"); });
  if (SSL_CTX_check_private_key(factory->ssl_ctx()) != 1) {
    ERR_clear_error();
    throw TSSLException("Private key " + params.private_key_path +
                        " does not match certificate " + params.certificate_path);
  }
}

const char* TrustedDirOrNull(const ThriftSSLParams& params) {
  return params.trusted_certificates_dir.empty() ? nullptr
                                                 : params.trusted_certificates_dir.c_str();
}

}  // namespace

void LoadPrivateKeyFile(TSSLSocketFactory* factory, const std::string& name,
                        const std::string& path) {
  LoadNamed(name, path, "a private key", [&] { factory->loadPrivateKey(path.c_str(), "PEM"); });
}

void LoadTrustedCertificatesFile(TSSLSocketFactoryWithECDHE* factory, const std::string& name,
                                 const std::string& path, const char* dir) {
  LoadNamed(name, path, "trusted certificates",
            [&] { factory->loadTrustedCertificates(path.c_str(), dir); });
}

std::shared_ptr<TSSLSocketFactoryWithECDHE> getSSLServerFactory(const ThriftSSLParams& params) {
  auto factory = std::make_shared<TSSLSocketFactoryWithECDHE>(params.protocol,
                                                              /*quiet_shutdown=*/true);
  WarnIfKeyReadableByOthers(params.private_key_path);
  LoadKeyAndCertificate(factory.get(), params, kServerFileNames);
  // Every client must present a certificate that verifies against the
  // trusted certificates, whatever the parameters say about the check.
  LoadTrustedCertificatesFile(factory.get(), kServerFileNames.trusted,
                              params.trusted_certificates_path, TrustedDirOrNull(params));
  factory->authenticate(true);
  factory->ciphers(FLAGS_thrift_server_ssl_cipher_list);
  return factory;
}

std::shared_ptr<TSSLSocketFactoryCustomVerification> GetSSLClientFactory(
    const ThriftSSLParams& params) {
  const bool has_key = !params.private_key_path.empty();
  const bool has_cert = !params.certificate_path.empty();
  if (has_key != has_cert) {
    CLOG(ERROR) << "Both SSL private key and certificate must be provided";
    return nullptr;
  }
  auto factory = std::make_shared<TSSLSocketFactoryCustomVerification>(params.protocol);
  if (has_key) LoadKeyAndCertificate(factory.get(), params, kClientFileNames);
  LoadTrustedCertificatesFile(factory.get(), kClientFileNames.trusted,
                              params.trusted_certificates_path, TrustedDirOrNull(params));
  factory->authenticate(true);
  factory->access(std::make_shared<IgnoreCommonNameAccessManager>());
  factory->ciphers(FLAGS_thrift_client_ssl_cipher_list);
  return factory;
}

std::string TakeSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace thrift

thrift::ThriftSSLParams GetThriftSSLParams() {
  return thrift::ThriftSSLParams(FLAGS_cluster_ssl_priv_key_file,
                                 FLAGS_cluster_ssl_trusted_cert_file,
                                 FLAGS_cluster_ssl_trusted_cert_file,
                                 apache::thrift::transport::TLSv1_2);
}

}  // namespace utils

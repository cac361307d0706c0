// TLS for Thrift servers and clients.
//
// ThriftSSLParams names the key, certificate and trusted certificates of one
// end. getSSLServerFactory builds the factory of a TLS listening socket: it
// presents the server's key and certificate and requires every client to
// present a certificate that verifies against the trusted certificates.
// GetSSLClientFactory builds a client factory: it presents the client's key
// and certificate when both are given (one alone is an error: null result),
// and verifies the server's chain against the trusted certificates without
// comparing the names in the certificate with the host dialled (the trust
// file holds only the cluster's own certificate). Both fix the protocol to
// TLS 1.2 (protocol 5), refuse SSLv3, offer ECDHE on prime256v1 and, with
// flag thrift_ssl_dhparam, DHE; cipher lists come from flags. Their contexts
// read ahead into a buffer of one record, so one receive takes in the rest of
// a record and the start of the next rather than a header and then a body.
// Their sockets carry GetThriftConfiguration() and, once the handshake is
// done, send the TLS records of a write of more than one record in socket
// writes of up to 256 KiB (utils/thrift/record_gather.h), all before the
// write returns; they are GatheredWriters (utils/thrift/transport.h), whose
// WriteParts gathers the records of several buffers into the same socket
// writes. The bytes on the wire are the same. Every write is the socket's own
// SSL_write loop: it waits for room in the socket alone (poll for output, not
// also for input, so unread input cannot turn the wait into a spin; for
// input alone while OpenSSL must read first), and a write
// that makes no progress within the send time-out throws TIMED_OUT, which
// ends the connection. Failures to load keys or certificates throw the
// library's TSSLException.
//
// The suite's servers run the TLS handshakes of accepted connections
// themselves (utils/thrift/tls_admission.h) and hand each finished one to
// AcceptedSocket, whose first read or write finds the handshake done without
// any I/O. Sockets the library's own TLS listening socket accepts make their
// handshake on their first read or write, as the library does.
//
// InitThriftSSL initialises OpenSSL once per process (optionally in FIPS
// mode); programs that never call it leave that to the first factory.
#pragma once

#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <openssl/ssl.h>
#include <thrift/transport/TSSLSocket.h>

DECLARE_string(thrift_client_ssl_cipher_list);
DECLARE_string(thrift_server_ssl_cipher_list);
DECLARE_string(thrift_ssl_dhparam);
DECLARE_int32(thrift_server_tls_handshake_timeout);
DECLARE_string(cluster_ssl_priv_key_file);
DECLARE_string(cluster_ssl_trusted_cert_file);

namespace utils {
namespace thrift {

struct ThriftSSLParams {
  ThriftSSLParams(const std::string& key, const std::string& certificate,
                  const std::string& trusted_file, const std::string& trusted_dir,
                  apache::thrift::transport::SSLProtocol protocol);
  ThriftSSLParams(const std::string& key, const std::string& certificate,
                  const std::string& trusted_file,
                  apache::thrift::transport::SSLProtocol protocol);
  // TLS off, every path empty, protocol TLS 1.2.
  static ThriftSSLParams Disabled();

  bool EnforceTrustedCertificateCheck() const { return enforce_trusted_certificate_check; }
  // Kept for callers; servers verify client certificates and clients verify
  // the server's whatever this says.
  void DisableTrustedCertificateCheck() { enforce_trusted_certificate_check = false; }

  bool enabled = true;
  std::string private_key_path;
  std::string certificate_path;
  std::string trusted_certificates_path;
  std::string trusted_certificates_dir;  // empty for none
  apache::thrift::transport::SSLProtocol protocol = apache::thrift::transport::TLSv1_2;
  bool enforce_trusted_certificate_check = true;
  // Servers: the file that keeps the addresses of clients that finished a
  // mutual handshake across restarts (utils/thrift/known_addresses.h);
  // empty: kept in memory only.
  std::string known_addresses_file;
};

// A TLS socket factory whose sockets carry the suite's configuration, with
// the key exchanges and options described above.
class TSSLSocketFactoryWithECDHE : public apache::thrift::transport::TSSLSocketFactory {
 public:
  TSSLSocketFactoryWithECDHE(apache::thrift::transport::SSLProtocol protocol,
                             bool quiet_shutdown);

  // DH parameters from flag thrift_ssl_dhparam (nothing when it is empty);
  // failures are logged and leave DHE off.
  void EnableDHE();
  // ECDHE on prime256v1; a failure is logged and leaves ECDHE off.
  void EnableECDHE();
  // Loads the trusted certificates (file, and directory when not null).
  // Throws TTransportException(BAD_ARGS) for a null file and TSSLException
  // when OpenSSL cannot load them.
  void loadTrustedCertificates(const char* path, const char* capath) override;

  std::shared_ptr<apache::thrift::transport::TSSLSocket> createSocket() override;
  std::shared_ptr<apache::thrift::transport::TSSLSocket> createSocket(
      std::shared_ptr<THRIFT_SOCKET> interrupt_listener) override;
  std::shared_ptr<apache::thrift::transport::TSSLSocket> createSocket(THRIFT_SOCKET socket) override;
  std::shared_ptr<apache::thrift::transport::TSSLSocket> createSocket(
      THRIFT_SOCKET socket, std::shared_ptr<THRIFT_SOCKET> interrupt_listener) override;
  std::shared_ptr<apache::thrift::transport::TSSLSocket> createSocket(const std::string& host,
                                                                      int port) override;
  std::shared_ptr<apache::thrift::transport::TSSLSocket> createSocket(
      const std::string& host, int port, std::shared_ptr<THRIFT_SOCKET> interrupt_listener) override;
  // The server end of the accepted socket whose TLS handshake ssl (made from
  // this factory's context, on socket) has completed; takes both over.
  std::shared_ptr<apache::thrift::transport::TSSLSocket> AcceptedSocket(
      THRIFT_SOCKET socket, SSL* ssl, std::shared_ptr<THRIFT_SOCKET> interrupt_listener);
  void access(std::shared_ptr<apache::thrift::transport::AccessManager> manager) override;

  SSL_CTX* ssl_ctx() { return ctx_->get(); }

 private:
  std::shared_ptr<apache::thrift::transport::TSSLSocket> Setup(
      std::shared_ptr<apache::thrift::transport::TSSLSocket> socket);

  std::shared_ptr<apache::thrift::transport::AccessManager> access_manager_;
};

class TSSLSocketFactoryCustomVerification : public TSSLSocketFactoryWithECDHE {
 public:
  using VerifyCallback = int (*)(X509_STORE_CTX* store, void* arg);

  explicit TSSLSocketFactoryCustomVerification(apache::thrift::transport::SSLProtocol protocol)
      : TSSLSocketFactoryWithECDHE(protocol, /*quiet_shutdown=*/false) {}

  // Sets whether the peer must present a certificate, and installs callback
  // (with arg) in place of OpenSSL's chain verification.
  void AuthenticateWithCallback(bool required, VerifyCallback callback, void* arg);
};

// Authorises every peer whose certificate has verified, whatever names it
// carries.
class IgnoreCommonNameAccessManager : public apache::thrift::transport::AccessManager {
 public:
  ~IgnoreCommonNameAccessManager() override = default;
  Decision verify(const sockaddr_storage& sa) noexcept override;
  Decision verify(const std::string& host, const char* name, int size) noexcept override;
  Decision verify(const sockaddr_storage& sa, const char* data, int size) noexcept override;
};

// Once per process: FIPS mode when fips (a failure ends the process), then
// OpenSSL's initialisation through the Thrift library.
void InitThriftSSL(bool fips);
void CleanupThriftSSL();

// The factory of a TLS listening socket. Throws when the key, certificate or
// trusted certificates cannot be loaded or the cipher list is refused. Logs a
// warning when the key file is readable by group or others. A server's files
// are the daemons' flags, and a file that does not load (one that can be
// read but holds no key, such as the certificate given as the key) is named
// with its flag, as an unreadable one is at start-up:
// "--ssl_priv_key=<path>: does not load as a private key: <OpenSSL's reason>"
// (--ssl_pub_key, --ssl_trusted_cert).
std::shared_ptr<TSSLSocketFactoryWithECDHE> getSSLServerFactory(const ThriftSSLParams& params);

// A client factory, or null when only one of key and certificate is given.
// Throws as getSSLServerFactory; a file that does not load is named
// "Private key <path>: ..." ("Certificate", "Trusted certificates").
std::shared_ptr<TSSLSocketFactoryCustomVerification> GetSSLClientFactory(
    const ThriftSSLParams& params);

// Load the PEM private key, or the trusted certificates (file, and
// directory when not null), at path into factory. A file that does not load
// throws TSSLException "<name><path>: does not load as <what>: <reason>",
// name being e.g. "--ssl_priv_key=" or "Private key ".
void LoadPrivateKeyFile(apache::thrift::transport::TSSLSocketFactory* factory,
                        const std::string& name, const std::string& path);
void LoadTrustedCertificatesFile(TSSLSocketFactoryWithECDHE* factory, const std::string& name,
                                 const std::string& path, const char* dir);

// The text of the first error in this thread's OpenSSL queue, "" when it is
// empty; the queue is cleared.
std::string TakeSslErrorText();

}  // namespace thrift

// The parameters for connections to the cluster: key flag
// cluster_ssl_priv_key_file, certificate and trusted file both flag
// cluster_ssl_trusted_cert_file, TLS 1.2; read anew at every call.
thrift::ThriftSSLParams GetThriftSSLParams();

}  // namespace utils

// TLS material for tests: a trusted certificate authority with a server and a
// client certificate, a rogue authority with its own server and client
// certificates, a self-signed "cluster" certificate that is its own trust
// anchor, and a Diffie-Hellman parameters file.
//
// Everything is made with the OpenSSL API (RSA 2048 keys, SHA-256
// signatures, valid from an hour ago for ten years) once per process, in a
// temporary directory removed at exit. Files are PEM; private keys are mode
// 0600. The server certificates name the host "vlm-test-server.invalid", so a
// client that dials 127.0.0.1 gets a certificate for another host name. No
// certificate carries an extended key usage, so every one serves as either
// end of a connection.
#pragma once

#include <string>

namespace testing_kit {

struct TlsFiles {
  bool ok = false;
  std::string error;  // why making the files failed, when !ok
  std::string dir;

  std::string ca_cert;  // the trusted authority
  std::string server_key, server_cert;
  std::string client_key, client_cert;

  std::string rogue_ca_cert;  // an authority nobody trusts
  std::string rogue_server_key, rogue_server_cert;
  std::string rogue_client_key, rogue_client_cert;

  // Self-signed, trusted by itself: what a cluster node both presents and
  // trusts.
  std::string cluster_key, cluster_cert;

  std::string dh_params;  // the RFC 7919 ffdhe2048 group
};

// The process-wide set, made on first use (thread-safe).
const TlsFiles& TlsFixture();

// The first flight of a TLS 1.2 client: one handshake record holding a whole
// ClientHello (made without a peer; the same bytes may be sent again and
// again).
std::string ClientHelloRecord();

}  // namespace testing_kit

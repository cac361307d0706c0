// The peer whose request a server thread serves: its address and the
// certificate it presented.
//
// Contract: utils::thrift::Server sets the calling thread's peer before
// every request it hands to the processor (one thread serves one
// connection), so a handler learns who sent the request it answers with
// CurrentPeer(). address is the peer's address without its port, numeric
// ("::ffff:127.0.0.2", "fd00::1"), "" on a Unix-domain socket;
// certificate is the SHA-256 of the DER form of the certificate the peer
// presented, as hex, "" without TLS. Outside a request (a test calling a
// handler directly) the peer is empty. A cluster's nodes present one
// certificate: only the address tells two of them apart.
#pragma once

#include <string>

namespace utils {
namespace thrift {

struct PeerIdentity {
  std::string address;
  std::string certificate;

  bool operator==(const PeerIdentity& o) const {
    return address == o.address && certificate == o.certificate;
  }
  bool operator!=(const PeerIdentity& o) const { return !(*this == o); }
  // "<address> (certificate <first 16 hex digits>)", for log lines.
  std::string Text() const;
};

// A transport that can tell the certificate its peer presented.
class PeerCertificateSource {
 public:
  virtual ~PeerCertificateSource() = default;
  // SHA-256 of the peer's certificate (DER), as hex; "" for none.
  virtual std::string PeerCertificateDigest() = 0;
};

// The peer of the request the calling thread serves.
const PeerIdentity& CurrentPeer();
// Sets it (the server, and tests standing in for it).
void SetCurrentPeer(PeerIdentity peer);

}  // namespace thrift
}  // namespace utils

/*
 * Keeps one peer per thread, so CurrentPeer() returns a reference, without a lock, to whatever the
 * same thread last passed to SetCurrentPeer().
 */
#include "utils/thrift/peer.h"

#include <utility>

namespace utils {
namespace thrift {

namespace {
thread_local PeerIdentity tls_peer;
}  // namespace

std::string PeerIdentity::Text() const {
  std::string text = address.empty() ? std::string("a local peer") : address;
  if (!certificate.empty()) text += " (certificate " + certificate.substr(0, 16) + ")";
  return text;
}

const PeerIdentity& CurrentPeer() { return tls_peer; }

void SetCurrentPeer(PeerIdentity peer) { tls_peer = std::move(peer); }

}  // namespace thrift
}  // namespace utils

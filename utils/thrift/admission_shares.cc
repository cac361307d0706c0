#include "utils/thrift/admission_shares.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <limits>

namespace utils {
namespace thrift {

PeerKeys PeerKeysOf(const sockaddr_storage& address) {
  PeerKeys keys;
  const uint8_t* v4 = nullptr;
  if (address.ss_family == AF_INET) {
    v4 = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      v4 = a.s6_addr + 12;
    } else if (IN6_IS_ADDR_LOOPBACK(&a)) {
      keys.loopback = true;
    } else {
      const char* bytes = reinterpret_cast<const char*>(a.s6_addr);
      keys.whole = "6" + std::string(bytes, 16);
      keys.network = "6" + std::string(bytes, 6);
      keys.address = "6" + std::string(bytes, 8);
      return keys;
    }
  } else {
    return keys;
  }
  if (v4 != nullptr && v4[0] == 127) keys.loopback = true;
  if (keys.loopback) {
    keys.network = "lo";
    keys.address = "lo";
    return keys;
  }
  const char* bytes = reinterpret_cast<const char*>(v4);
  keys.whole = "4" + std::string(bytes, 4);
  keys.network = "4" + std::string(bytes, 3);
  keys.address = keys.whole;
  return keys;
}

std::string WholeKeyText(const std::string& whole) {
  char text[INET6_ADDRSTRLEN] = {};
  if (whole.size() == 5 && whole[0] == '4') {
    if (::inet_ntop(AF_INET, whole.data() + 1, text, sizeof(text)) != nullptr) return text;
  } else if (whole.size() == 17 && whole[0] == '6') {
    if (::inet_ntop(AF_INET6, whole.data() + 1, text, sizeof(text)) != nullptr) return text;
  }
  return "";
}

std::string WholeKeyOfText(const std::string& text) {
  sockaddr_storage address{};
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    address.ss_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    address.ss_family = AF_INET6;
  } else {
    return "";
  }
  return PeerKeysOf(address).whole;
}

FairGroups::Weight FairGroups::WeightOf(const std::string& name, const Address& a) {
  const uint64_t oldest = std::min(a.ids[0].empty() ? UINT64_MAX : *a.ids[0].begin(),
                                   a.ids[1].empty() ? UINT64_MAX : *a.ids[1].begin());
  return Weight(std::numeric_limits<size_t>::max() - a.size(), oldest, name);
}

FairGroups::Weight FairGroups::WeightOf(const std::string& name, const Network& n) {
  return Weight(std::numeric_limits<size_t>::max() - n.ids.size(),
                n.ids.empty() ? UINT64_MAX : *n.ids.begin(), name);
}

void FairGroups::Unplace(const std::string& network, Network& n, const std::string& address,
                         const Address& a) {
  for (int k = 0; k < 2; ++k) {
    if (n.kinds[k] > 0) order_[k].erase(WeightOf(network, n));
    if (!a.ids[k].empty()) n.order[k].erase(WeightOf(address, a));
  }
}

void FairGroups::Place(const std::string& network, Network& n, const std::string& address,
                       const Address& a) {
  for (int k = 0; k < 2; ++k) {
    if (!a.ids[k].empty()) n.order[k].insert(WeightOf(address, a));
  }
  for (int k = 0; k < 2; ++k) {
    if (n.kinds[k] > 0) order_[k].insert(WeightOf(network, n));
  }
}

void FairGroups::Insert(const std::string& network, const std::string& address, uint64_t id,
                        int kind) {
  Network& n = networks_[network];
  Address& a = n.addresses[address];
  Unplace(network, n, address, a);
  a.ids[kind].insert(id);
  n.ids.insert(id);
  ++n.kinds[kind];
  ++size_;
  Place(network, n, address, a);
}

void FairGroups::Erase(const std::string& network, const std::string& address, uint64_t id,
                       int kind) {
  auto n = networks_.find(network);
  if (n == networks_.end()) return;
  auto a = n->second.addresses.find(address);
  if (a == n->second.addresses.end() || a->second.ids[kind].count(id) == 0) return;
  Unplace(network, n->second, address, a->second);
  a->second.ids[kind].erase(id);
  n->second.ids.erase(id);
  --n->second.kinds[kind];
  --size_;
  if (a->second.size() == 0) {
    n->second.addresses.erase(a);
    if (n->second.ids.empty()) {
      networks_.erase(n);
      return;
    }
    Place(network, n->second, std::string(), Address());
    return;
  }
  Place(network, n->second, address, a->second);
}

void FairGroups::Rekind(const std::string& network, const std::string& address, uint64_t id,
                        int from, int to) {
  auto n = networks_.find(network);
  if (n == networks_.end()) return;
  auto a = n->second.addresses.find(address);
  if (a == n->second.addresses.end() || a->second.ids[from].count(id) == 0) return;
  Unplace(network, n->second, address, a->second);
  a->second.ids[from].erase(id);
  a->second.ids[to].insert(id);
  --n->second.kinds[from];
  ++n->second.kinds[to];
  Place(network, n->second, address, a->second);
}

size_t FairGroups::NetworkSize(const std::string& network) const {
  auto n = networks_.find(network);
  return n == networks_.end() ? 0 : n->second.ids.size();
}

std::string FairGroups::Heaviest(int kind) const {
  return order_[kind].empty() ? std::string() : std::get<2>(*order_[kind].begin());
}

bool FairGroups::Visit(int kind, size_t max_networks, size_t max_addresses,
                       const Visitor& visit, const std::string& network) const {
  auto visit_network = [&](const Network& n) {
    size_t addresses = 0;
    for (const Weight& w : n.order[kind]) {
      if (addresses++ >= max_addresses) break;
      auto a = n.addresses.find(std::get<2>(w));
      if (a != n.addresses.end() && visit(a->second.ids[kind])) return true;
    }
    return false;
  };
  if (!network.empty()) {
    auto n = networks_.find(network);
    return n != networks_.end() && visit_network(n->second);
  }
  size_t visited = 0;
  for (const Weight& w : order_[kind]) {
    if (visited++ >= max_networks) break;
    auto n = networks_.find(std::get<2>(w));
    if (n != networks_.end() && visit_network(n->second)) return true;
  }
  return false;
}

void TurnQueue::Push(const std::string& network, const std::string& address, uint64_t id) {
  Network& n = networks_[network];
  if (n.turn.empty()) turn_.push_back(network);
  std::deque<uint64_t>& ids = n.addresses[address];
  if (ids.empty()) n.turn.push_back(address);
  ids.push_back(id);
}

uint64_t TurnQueue::Pop() {
  while (!turn_.empty()) {
    const std::string network = std::move(turn_.front());
    turn_.pop_front();
    auto n = networks_.find(network);
    if (n == networks_.end()) continue;
    Network& net = n->second;
    uint64_t id = 0;
    if (!net.turn.empty()) {
      const std::string address = std::move(net.turn.front());
      net.turn.pop_front();
      auto a = net.addresses.find(address);
      if (a != net.addresses.end()) {
        if (!a->second.empty()) {
          id = a->second.front();
          a->second.pop_front();
        }
        if (a->second.empty()) {
          net.addresses.erase(a);
        } else {
          net.turn.push_back(address);
        }
      }
    }
    if (net.turn.empty()) {
      networks_.erase(n);
    } else {
      turn_.push_back(network);
    }
    if (id != 0) return id;
  }
  return 0;
}

}  // namespace thrift
}  // namespace utils

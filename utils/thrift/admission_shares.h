// The fair shares of a TLS server's pending handshakes (utils/thrift/
// tls_admission.h), by where each connection comes from.
//
// PeerKeysOf names a peer three ways: its whole address (the known list's
// key; IPv4-mapped IPv6 counts as IPv4), its network (IPv4 /24, IPv6 /48)
// and its address within that network (IPv4 the whole address, IPv6 its
// /64). Every loopback address is one network and one address ("lo"), and
// is never known. An address of another family has empty keys.
//
// FairGroups holds entries (ids that grow with age: the smallest is the
// oldest), each of one of two kinds (say: not yet flighted, flighted),
// grouped by network, and within a network by address. Visit(kind) walks
// the networks that hold entries of that kind heaviest first (the most
// entries of both kinds; among equal ones the one holding the oldest entry),
// within each its addresses that hold entries of the kind the same way, and
// hands each address's ids of the kind, oldest first, to a visitor until one
// says it is done: thousands of addresses of one network weigh as one
// network, within it the address holding the most comes first, and address
// bytes never order anything.
//
// TurnQueue holds ready entries and gives them out in turn by network, and
// within a network in turn by address, first in, first out within an
// address: a network (or an address) with many ready entries gets no more
// turns than one with a single entry while both wait.
//
// Neither class locks: the admission calls them under its own mutex.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace utils {
namespace thrift {

struct PeerKeys {
  bool loopback = false;
  std::string whole;
  std::string network;
  std::string address;
};

PeerKeys PeerKeysOf(const sockaddr_storage& address);

// The address text of a whole key ("10.0.0.2", "fd00::2"); "" for any other.
std::string WholeKeyText(const std::string& whole);
// The whole key of an address text; "" when it is not an IPv4 or IPv6
// address, or is a loopback one.
std::string WholeKeyOfText(const std::string& text);

class FairGroups {
 public:
  void Insert(const std::string& network, const std::string& address, uint64_t id, int kind);
  void Erase(const std::string& network, const std::string& address, uint64_t id, int kind);
  // Moves id from one kind to the other.
  void Rekind(const std::string& network, const std::string& address, uint64_t id, int from,
              int to);

  size_t size() const { return size_; }
  size_t networks() const { return networks_.size(); }
  size_t NetworkSize(const std::string& network) const;
  // The heaviest network holding entries of kind, "" when there is none.
  std::string Heaviest(int kind) const;

  // The visitor gets an address's ids of kind, oldest first, and returns
  // true when it is done. At most max_networks networks and max_addresses
  // addresses of each are visited; only network when it is not empty. True
  // when the visitor said it was done.
  using Visitor = std::function<bool(const std::set<uint64_t>& ids)>;
  bool Visit(int kind, size_t max_networks, size_t max_addresses, const Visitor& visit,
             const std::string& network = std::string()) const;

 private:
  // Heaviest first: the most entries, then the oldest entry, then the name
  // (which only keeps the keys distinct).
  using Weight = std::tuple<size_t, uint64_t, std::string>;  // (SIZE_MAX - n, oldest, name)
  struct Address {
    std::set<uint64_t> ids[2];
    size_t size() const { return ids[0].size() + ids[1].size(); }
  };
  struct Network {
    std::map<std::string, Address> addresses;
    std::set<Weight> order[2];  // its addresses holding each kind
    std::set<uint64_t> ids;     // every id of the network
    size_t kinds[2] = {0, 0};
  };
  static Weight WeightOf(const std::string& name, const Address& a);
  static Weight WeightOf(const std::string& name, const Network& n);
  // Takes the network's and the address's places in the orders out before a
  // change, and puts them back after it.
  void Unplace(const std::string& network, Network& n, const std::string& address,
               const Address& a);
  void Place(const std::string& network, Network& n, const std::string& address,
             const Address& a);

  std::map<std::string, Network> networks_;
  std::set<Weight> order_[2];  // the networks holding each kind
  size_t size_ = 0;
};

class TurnQueue {
 public:
  void Push(const std::string& network, const std::string& address, uint64_t id);
  // The next entry, 0 when none waits.
  uint64_t Pop();
  bool empty() const { return turn_.empty(); }

 private:
  struct Network {
    std::map<std::string, std::deque<uint64_t>> addresses;
    std::deque<std::string> turn;
  };
  std::map<std::string, Network> networks_;
  std::deque<std::string> turn_;
};

}  // namespace thrift
}  // namespace utils

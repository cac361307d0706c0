// The fair shares of a TLS server's pending handshakes (utils/thrift/
// tls_admission.h), by where each connection comes from.
//
// PeerKeysOf names a peer four ways: its whole address (the known list's
// key; IPv4-mapped IPv6 counts as IPv4), and the three levels it is weighed
// at: its wide group (IPv4 /16, IPv6 /32), its network (IPv4 /24, IPv6
// /48) and its address within that network (IPv4 the whole address, IPv6
// its /64). Every loopback address is one group, network and address
// ("lo"), and is never known. An address of another family has empty keys.
//
// A SourcePath is the three levels of a source, outermost first. Known
// addresses are weighed alone: their path is the whole address at every
// level.
//
// FairGroups holds entries (ids that grow with age: the smallest is the
// oldest), each of one of two kinds (say: not yet flighted, flighted), in a
// tree of the three levels. Visit(kind) walks the groups that hold entries
// of that kind heaviest first (the most entries of both kinds; among equal
// ones the one holding the oldest entry), within each its networks holding
// entries of the kind the same way, within those their addresses, and hands
// each address's ids of the kind, oldest first, to a visitor until one says
// it is done: thousands of networks of one group weigh as one group,
// thousands of addresses of one network as one network, within a network
// the address holding the most comes first, and address bytes never order
// anything.
//
// WaitTree holds the entries waiting for something that sources hold (a
// flight slot), in the same tree, each node with the count its source holds
// (set by the caller); Front() is the entry the next freed one goes to: the
// group holding the fewest, within it the network holding the fewest,
// within it the address holding the fewest, ties to the one waiting
// longest, and that address's longest waiting entry.
//
// TurnQueue holds ready entries and gives them out in turn by group, within
// a group in turn by network, within a network in turn by address, first
// in, first out within an address: a source with many ready entries gets no
// more turns than one with a single entry while both wait.
//
// None of the classes locks: the admission calls them under its own mutex.
#pragma once

#include <sys/socket.h>

#include <array>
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

// Group, network, address.
constexpr int kSourceLevels = 3;
using SourcePath = std::array<std::string, kSourceLevels>;

struct PeerKeys {
  bool loopback = false;
  std::string whole;
  std::string group;
  std::string network;
  std::string address;
  SourcePath path() const { return {group, network, address}; }
};

PeerKeys PeerKeysOf(const sockaddr_storage& address);

// The path a known address is weighed by: the whole address at each level.
inline SourcePath KnownPath(const std::string& whole) { return {whole, whole, whole}; }

// The address text of a whole key ("10.0.0.2", "fd00::2"); "" for any other.
std::string WholeKeyText(const std::string& whole);
// The whole key of an address text; "" when it is not an IPv4 or IPv6
// address, or is a loopback one.
std::string WholeKeyOfText(const std::string& text);

class FairGroups {
 public:
  void Insert(const SourcePath& path, uint64_t id, int kind);
  void Erase(const SourcePath& path, uint64_t id, int kind);
  // Moves id from one kind to the other.
  void Rekind(const SourcePath& path, uint64_t id, int from, int to);

  size_t size() const { return root_.ids.size(); }
  // The entries of path's first depth levels (0: all of them), and how
  // many sources of the next level below hold entries.
  size_t Size(const SourcePath& path, int depth) const;
  size_t Children(const SourcePath& path, int depth) const;
  // The heaviest source of the level below path's first depth levels that
  // holds entries of kind, "" when there is none.
  std::string Heaviest(int kind, const SourcePath& path, int depth) const;

  // The visitor gets an address's ids of kind, oldest first, and returns
  // true when it is done. At most most[level] sources of each level are
  // visited below each one above (the first depth levels fixed by path).
  // True when the visitor said it was done.
  using Visitor = std::function<bool(const std::set<uint64_t>& ids)>;
  using Most = std::array<size_t, kSourceLevels>;
  bool Visit(int kind, const Most& most, const Visitor& visit, const SourcePath& path = {},
             int depth = 0) const;

 private:
  // Heaviest first: the most entries, then the oldest entry, then the name
  // (which only keeps the keys distinct).
  using Weight = std::tuple<size_t, uint64_t, std::string>;  // (SIZE_MAX - n, oldest, name)
  struct Node {
    std::map<std::string, Node> children;  // none at the address level
    std::set<Weight> order[2];             // the children holding each kind
    std::set<uint64_t> ids;                // every id below
    std::set<uint64_t> kind_ids[2];        // at the address level: its ids of each kind
    size_t kinds[2] = {0, 0};
  };
  static Weight WeightOf(const std::string& name, const Node& n);
  const Node* Find(const SourcePath& path, int depth) const;
  // Changes the entry at path: adds (from < 0), removes (to < 0) or moves.
  void Change(const SourcePath& path, uint64_t id, int from, int to);
  bool VisitNode(const Node& n, int level, int kind, const Most& most, const Visitor& visit) const;

  Node root_;
};

class WaitTree {
 public:
  using Held = std::array<size_t, kSourceLevels>;
  // id waits; held: what its group, network and address hold now.
  void Add(const SourcePath& path, uint64_t id, const Held& held);
  void Erase(const SourcePath& path, uint64_t id);
  // What path's group, network and address hold now.
  void SetHeld(const SourcePath& path, const Held& held);
  bool empty() const { return root_.ids.empty(); }
  // The entry the next freed one goes to, and its path; 0 when none waits.
  uint64_t Front(SourcePath* path) const;
  // The sources of the level below path's first depth levels that wait and
  // hold none.
  size_t HoldingNone(const SourcePath& path, int depth) const;

 private:
  // The fewest held first, then the longest waiting, then the name.
  using Rank = std::tuple<size_t, uint64_t, std::string>;
  struct Node {
    std::map<std::string, Node> children;
    std::set<Rank> order;
    std::set<uint64_t> ids;  // every waiting id below
    size_t held = 0;
    size_t holding_none = 0;  // children that hold none
  };
  static Rank RankOf(const std::string& name, const Node& n) {
    return Rank(n.held, *n.ids.begin(), name);
  }
  // Takes the path's ranks out of their parents' orders before a change,
  // and puts those of the nodes still there back after it.
  void Unrank(const SourcePath& path);
  void Rerank(const SourcePath& path);

  Node root_;
};

class TurnQueue {
 public:
  void Push(const SourcePath& path, uint64_t id);
  // The next entry, 0 when none waits.
  uint64_t Pop();
  bool empty() const { return root_.turn.empty(); }

 private:
  struct Node {
    std::map<std::string, Node> children;
    std::deque<std::string> turn;  // children holding entries, in turn
    std::deque<uint64_t> ids;      // at the address level
  };
  static uint64_t PopFrom(Node* n, int level);

  Node root_;
};

}  // namespace thrift
}  // namespace utils

// How the admission names and weighs the peers of pending handshakes: the
// keys of an address, the groups by network and address, and the turns.
#include "utils/thrift/admission_shares.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace utils {
namespace thrift {
namespace {

sockaddr_storage Address(const std::string& text) {
  sockaddr_storage a{};
  if (::inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in*>(&a)->sin_addr) == 1) {
    a.ss_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(),
                         &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr) == 1) {
    a.ss_family = AF_INET6;
  }
  return a;
}

// Peers of one network share its key, of one address (an IPv6 /64) theirs;
// IPv4-mapped addresses are IPv4 ones, and loopback is one source that is
// never known.
TEST(PeerKeysTest, NetworksAndAddressesOfEachFamily) {
  struct Row {
    const char* a;
    const char* b;
    bool same_network;
    bool same_address;
  } rows[] = {
      {"10.1.2.3", "10.1.2.200", true, false},
      {"10.1.2.3", "10.1.3.3", false, false},
      {"10.1.2.3", "::ffff:10.1.2.3", true, true},
      {"2001:db8:1:2::1", "2001:db8:1:2::99", true, true},      // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", true, false},      // one /48
      {"2001:db8:1:2::1", "2001:db8:2:2::1", false, false},
      {"127.0.0.1", "127.9.9.9", true, true},
      {"127.0.0.1", "::1", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " " + r.b);
    const PeerKeys a = PeerKeysOf(Address(r.a));
    const PeerKeys b = PeerKeysOf(Address(r.b));
    EXPECT_EQ(a.network == b.network, r.same_network);
    EXPECT_EQ(a.address == b.address, r.same_address);
  }
  EXPECT_TRUE(PeerKeysOf(Address("::1")).loopback);
  EXPECT_EQ(PeerKeysOf(Address("127.0.0.2")).whole, "");
  EXPECT_EQ(WholeKeyText(PeerKeysOf(Address("::ffff:10.0.0.2")).whole), "10.0.0.2");
  EXPECT_EQ(WholeKeyText(WholeKeyOfText("fd00::2")), "fd00::2");
  EXPECT_EQ(WholeKeyOfText("127.0.0.1"), "");
  EXPECT_EQ(WholeKeyOfText("not an address"), "");
}

std::vector<uint64_t> Order(const FairGroups& groups, int kind) {
  std::vector<uint64_t> seen;
  groups.Visit(kind, SIZE_MAX, SIZE_MAX, [&](const std::set<uint64_t>& ids) {
    seen.insert(seen.end(), ids.begin(), ids.end());
    return false;
  });
  return seen;
}

// Networks weigh by all their entries, whatever their addresses; within a
// network the address holding the most comes first; equal weights go by the
// oldest entry, never by the bytes of the address.
TEST(FairGroupsTest, HeaviestNetworkThenAddressTiesByAge) {
  FairGroups g;
  // Network "a": three addresses of one entry each; network "b": one
  // address of two; network "c": one entry, the oldest of all.
  g.Insert("c", "c1", 1, 0);
  g.Insert("b", "b1", 2, 0);
  g.Insert("a", "a3", 3, 0);
  g.Insert("a", "a2", 4, 0);
  g.Insert("b", "b1", 5, 0);
  g.Insert("a", "a1", 6, 0);
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{3, 4, 6, 2, 5, 1}));
  g.Insert("a", "a1", 7, 0);
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{6, 7, 3, 4, 2, 5, 1}));
  // Equal networks: the one holding the oldest entry first.
  g.Erase("a", "a1", 6, 0);
  g.Erase("a", "a1", 7, 0);
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{2, 5, 3, 4, 1}));
  EXPECT_EQ(g.size(), 5u);
  EXPECT_EQ(g.NetworkSize("a"), 2u);
  EXPECT_EQ(g.Heaviest(0), "b");
}

// A visit of one kind passes over the groups holding none of it, however
// heavy; moving an entry to the other kind keeps its group's weight.
TEST(FairGroupsTest, VisitsOneKindAndKeepsWeightsAcrossKinds) {
  FairGroups g;
  for (uint64_t id = 1; id <= 3; ++id) g.Insert("heavy", "h", id, 1);
  g.Insert("light", "l", 4, 0);
  g.Insert("heavy", "h2", 5, 0);
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{5, 4}));
  EXPECT_EQ(Order(g, 1), (std::vector<uint64_t>{1, 2, 3}));
  g.Rekind("heavy", "h", 2, 1, 0);
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{2, 5, 4}));
  EXPECT_EQ(g.NetworkSize("heavy"), 4u);
  EXPECT_EQ(g.Heaviest(1), "heavy");
  for (uint64_t id : {1, 3}) g.Erase("heavy", "h", id, 1);
  g.Erase("heavy", "h", 2, 0);
  g.Erase("heavy", "h2", 5, 0);
  EXPECT_EQ(g.networks(), 1u);
  EXPECT_EQ(g.Heaviest(1), "");
}

// Turns go round the networks, and within one round its addresses: one
// network's thousand ready entries wait behind a lone one of another.
TEST(TurnQueueTest, TurnsByNetworkThenAddress) {
  TurnQueue q;
  for (uint64_t id = 1; id <= 1000; ++id) q.Push("flood", "x" + std::to_string(id % 4), id);
  q.Push("lone", "l", 5000);
  q.Push("flood", "x1", 6000);
  std::vector<uint64_t> first;
  for (int i = 0; i < 6; ++i) first.push_back(q.Pop());
  EXPECT_EQ(first, (std::vector<uint64_t>{1, 5000, 2, 3, 4, 5}));
  uint64_t last = 0;
  size_t popped = first.size();
  for (uint64_t id; (id = q.Pop()) != 0; ++popped) last = id;
  EXPECT_EQ(popped, 1002u);
  EXPECT_EQ(last, 6000u);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace thrift
}  // namespace utils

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

// Peers of one group, network and address (an IPv6 /64) share its key;
// IPv4-mapped addresses are IPv4 ones, and loopback is one source that is
// never known.
TEST(PeerKeysTest, GroupsNetworksAndAddressesOfEachFamily) {
  struct Row {
    const char* a;
    const char* b;
    bool same_group;
    bool same_network;
    bool same_address;
  } rows[] = {
      {"10.1.2.3", "10.1.2.200", true, true, false},
      {"10.1.2.3", "10.1.3.3", true, false, false},
      {"10.1.2.3", "10.2.2.3", false, false, false},
      {"10.1.2.3", "::ffff:10.1.2.3", true, true, true},
      {"2001:db8:1:2::1", "2001:db8:1:2::99", true, true, true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", true, true, false},  // one /48
      {"2001:db8:1:2::1", "2001:db8:2:2::1", true, false, false},  // one /32
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false, false, false},
      {"127.0.0.1", "127.9.9.9", true, true, true},
      {"127.0.0.1", "::1", true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " " + r.b);
    const PeerKeys a = PeerKeysOf(Address(r.a));
    const PeerKeys b = PeerKeysOf(Address(r.b));
    EXPECT_EQ(a.group == b.group, r.same_group);
    EXPECT_EQ(a.network == b.network, r.same_network);
    EXPECT_EQ(a.address == b.address, r.same_address);
  }
  EXPECT_TRUE(PeerKeysOf(Address("::1")).loopback);
  EXPECT_NE(PeerKeysOf(Address("127.0.0.1")).group, PeerKeysOf(Address("10.0.0.1")).group);
  EXPECT_EQ(PeerKeysOf(Address("127.0.0.2")).whole, "");
  EXPECT_EQ(WholeKeyText(PeerKeysOf(Address("::ffff:10.0.0.2")).whole), "10.0.0.2");
  EXPECT_EQ(WholeKeyText(WholeKeyOfText("fd00::2")), "fd00::2");
  EXPECT_EQ(WholeKeyOfText("127.0.0.1"), "");
  EXPECT_EQ(WholeKeyOfText("not an address"), "");
}

std::vector<uint64_t> Order(const FairGroups& groups, int kind) {
  std::vector<uint64_t> seen;
  groups.Visit(kind, {SIZE_MAX, SIZE_MAX, SIZE_MAX}, [&](const std::set<uint64_t>& ids) {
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
  g.Insert({"c", "c", "c1"}, 1, 0);
  g.Insert({"b", "b", "b1"}, 2, 0);
  g.Insert({"a", "a", "a3"}, 3, 0);
  g.Insert({"a", "a", "a2"}, 4, 0);
  g.Insert({"b", "b", "b1"}, 5, 0);
  g.Insert({"a", "a", "a1"}, 6, 0);
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{3, 4, 6, 2, 5, 1}));
  g.Insert({"a", "a", "a1"}, 7, 0);
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{6, 7, 3, 4, 2, 5, 1}));
  // Equal networks: the one holding the oldest entry first.
  g.Erase({"a", "a", "a1"}, 6, 0);
  g.Erase({"a", "a", "a1"}, 7, 0);
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{2, 5, 3, 4, 1}));
  EXPECT_EQ(g.size(), 5u);
  EXPECT_EQ(g.Size({"a", "a", ""}, 2), 2u);
  EXPECT_EQ(g.Heaviest(0, {}, 0), "b");
}

// A visit of one kind passes over the groups holding none of it, however
// heavy; moving an entry to the other kind keeps its group's weight.
TEST(FairGroupsTest, VisitsOneKindAndKeepsWeightsAcrossKinds) {
  FairGroups g;
  for (uint64_t id = 1; id <= 3; ++id) g.Insert({"heavy", "heavy", "h"}, id, 1);
  g.Insert({"light", "light", "l"}, 4, 0);
  g.Insert({"heavy", "heavy", "h2"}, 5, 0);
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{5, 4}));
  EXPECT_EQ(Order(g, 1), (std::vector<uint64_t>{1, 2, 3}));
  g.Rekind({"heavy", "heavy", "h"}, 2, 1, 0);
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{2, 5, 4}));
  EXPECT_EQ(g.Size({"heavy", "heavy", ""}, 2), 4u);
  EXPECT_EQ(g.Heaviest(1, {}, 0), "heavy");
  for (uint64_t id : {1, 3}) g.Erase({"heavy", "heavy", "h"}, id, 1);
  g.Erase({"heavy", "heavy", "h"}, 2, 0);
  g.Erase({"heavy", "heavy", "h2"}, 5, 0);
  EXPECT_EQ(g.Children({}, 0), 1u);
  EXPECT_EQ(g.Heaviest(1, {}, 0), "");
}

// A group weighs by every entry of its networks: the group holding many
// light networks comes before a heavier lone network, and within it its
// heaviest network and that network's heaviest address.
TEST(FairGroupsTest, AGroupOfManyNetworksWeighsAsOne) {
  FairGroups g;
  g.Insert({"lone", "n", "x"}, 1, 0);
  g.Insert({"lone", "n", "x"}, 2, 0);
  g.Insert({"lone", "n", "x"}, 3, 0);
  for (uint64_t id = 10; id < 14; ++id) g.Insert({"wide", "w" + std::to_string(id), "a"}, id, 0);
  g.Insert({"wide", "w12", "b"}, 20, 0);
  g.Insert({"wide", "w12", "b"}, 21, 0);
  EXPECT_EQ(g.Heaviest(0, {}, 0), "wide");
  EXPECT_EQ(g.Heaviest(0, {"wide"}, 1), "w12");
  EXPECT_EQ(g.Heaviest(-1, {"wide", "w12"}, 2), "b");
  EXPECT_EQ(Order(g, 0), (std::vector<uint64_t>{20, 21, 12, 10, 11, 13, 1, 2, 3}));
  EXPECT_EQ(g.Size({"wide"}, 1), 6u);
  EXPECT_EQ(g.Children({"wide"}, 1), 4u);
  EXPECT_EQ(g.Size({"wide", "w12", "b"}, 3), 2u);
}

// The next freed slot goes to the group holding the fewest, within it to
// the network holding the fewest, within it to the address holding the
// fewest, ties to the longest waiting; what each holds moves as it is set.
TEST(WaitTreeTest, FrontIsTheFewestHeldAtEachLevelThenTheLongestWaiting) {
  WaitTree w;
  w.Add({"g1", "n1", "flood"}, 1, {300, 300, 300});
  w.Add({"g1", "n1", "flood"}, 2, {300, 300, 300});
  w.Add({"g1", "n1", "b"}, 3, {300, 300, 0});
  SourcePath path;
  EXPECT_EQ(w.Front(&path), 3u);
  EXPECT_EQ(path, (SourcePath{"g1", "n1", "b"}));
  EXPECT_EQ(w.HoldingNone({"g1", "n1"}, 2), 1u);
  EXPECT_EQ(w.HoldingNone({}, 0), 0u);
  w.Add({"g2", "n2", "c"}, 4, {0, 0, 0});
  EXPECT_EQ(w.Front(&path), 4u);
  EXPECT_EQ(w.HoldingNone({}, 0), 1u);
  w.SetHeld({"g2", "n2", "c"}, {400, 400, 400});
  EXPECT_EQ(w.Front(&path), 3u);
  w.Erase({"g1", "n1", "b"}, 3);
  EXPECT_EQ(w.Front(&path), 1u) << "the longest waiting of the address";
  w.SetHeld({"g1", "n1", "flood"}, {0, 0, 0});
  w.Erase({"g1", "n1", "flood"}, 1);
  w.Erase({"g1", "n1", "flood"}, 2);
  EXPECT_EQ(w.Front(&path), 4u);
  w.Erase({"g2", "n2", "c"}, 4);
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.Front(&path), 0u);
}

// Turns go round the groups, within one round its networks and within
// those their addresses: one network's thousand ready entries wait behind a
// lone one of another, and a group's many networks behind a lone group.
TEST(TurnQueueTest, TurnsByNetworkThenAddress) {
  TurnQueue q;
  for (uint64_t id = 1; id <= 1000; ++id) q.Push({"flood", "flood", "x" + std::to_string(id % 4)}, id);
  q.Push({"lone", "lone", "l"}, 5000);
  q.Push({"flood", "flood", "x1"}, 6000);
  std::vector<uint64_t> first;
  for (int i = 0; i < 6; ++i) first.push_back(q.Pop());
  EXPECT_EQ(first, (std::vector<uint64_t>{1, 5000, 2, 3, 4, 5}));
  uint64_t last = 0;
  size_t popped = first.size();
  for (uint64_t id; (id = q.Pop()) != 0; ++popped) last = id;
  EXPECT_EQ(popped, 1002u);
  EXPECT_EQ(last, 6000u);
  EXPECT_TRUE(q.empty());
  for (uint64_t id = 1; id <= 8; ++id) q.Push({"wide", "n" + std::to_string(id), "a"}, id);
  q.Push({"lone", "n", "a"}, 100);
  q.Push({"lone", "n", "a"}, 101);
  std::vector<uint64_t> turns;
  for (int i = 0; i < 5; ++i) turns.push_back(q.Pop());
  EXPECT_EQ(turns, (std::vector<uint64_t>{1, 100, 2, 101, 3}));
}

}  // namespace
}  // namespace thrift
}  // namespace utils

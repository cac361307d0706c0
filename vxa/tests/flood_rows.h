// The signing-flood rows both daemons' flood tests run (vxa/tests/
// signing_flood.h), whatever the daemon's service: each row starts its
// clients' network namespaces (testing/namespaces.h; the test process must
// be in one of its own, with the daemon), floods the daemon and calls it
// meanwhile from the clients the row is about, and returns what it saw;
// Expect* says what must hold of it.
// - KnownAddressFloodRow: a signing flood (4,400 at once, 1,500 flights a
//   second) from the address of a known client A; a second known client B
//   at another address, first-time clients (each call from an address and
//   network of its own) and loopback clients call meanwhile.
// - NetworkFloodRow: the signing flood from 16,384 addresses of one /18,
//   the daemon restarted as it begins; a node known before the restart and
//   first-time clients of networks below and above the /18 call meanwhile.
// - HeldFlightsRow: 4,096 loopback connections held silent after the
//   server's first flight (after sending chosen bytes), each closed one
//   opened again; the daemon's resident growth, and a known client calling.
// - RenewedFlightsRow: flights from one network held for 3 s each (inside
//   the answer time) and renewed; the daemon's resident growth, and a known
//   client and first-time clients of other networks calling meanwhile.
// - SameNetworkFloodRow: signing floods from one address of a /24 and from
//   one /64 of a /48 at once; first-time clients of that /24 and of another
//   /64 of that /48 (each call from an address of its own) call meanwhile.
// - ManyNetworksFloodRow: signing floods from 8,192 /24s (an IPv4 /11) and
//   8,192 /48s (an IPv6 /35) at once, more networks than the pending
//   budget; first-time clients of either family and loopback clients call
//   meanwhile.
// - StopAfterRefreshRow: a known node calls again a second after its first
//   call, and the daemon is stopped by SIGTERM at once: the time its file
//   then holds for the node, before and after.
// Header-only: only the tests of the daemons' servers include it.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "vxa/tests/server_load.h"
#include "vxa/tests/signing_flood.h"

namespace load_test {

// The daemon a row floods: it listens on every address of the test's
// namespace at port.
struct DaemonUnderTest {
  int port = 0;
  std::function<pid_t()> pid;
  // Kills it (SIGKILL) and starts it again with the same flags and port,
  // listening again before it returns; "" or why not.
  std::function<std::string()> restart;
  PingFromFunction ping;
  std::string known_file;  // where it keeps its known clients
  // Sends it sig and waits for its end: its exit status, -1 when it did
  // not end within 30 s.
  std::function<int(int sig)> stop;
};

constexpr auto kCallEvery = std::chrono::milliseconds(500);
constexpr auto kCallTimeout = std::chrono::seconds(5);

// The i-th first-time caller's address in range 10.<b>.0.0/16: one of its
// own /24 network each.
inline std::string FirstTimeAddress(int b, int i) {
  return "10." + std::to_string(b) + "." + std::to_string(i % 256) + "." +
         std::to_string(1 + i / 256);
}

// Calls count times from ns (source(i), "" the namespace's own address) to
// host (empty: the pair's near IPv4 address).
inline CallRecord CallsFrom(const testing_kit::VethNamespace& ns, const DaemonUnderTest& d,
                            int count, const std::function<std::string(int)>& source,
                            std::string* error, const std::string& host = "") {
  CallRecord record;
  const std::string to = host.empty() ? ns.host_address() : host;
  const std::string why = ns.RunInside([&] {
    record = CallTimes(count, kCallEvery, [&](int i) {
      return d.ping(source ? source(i) : std::string(), to, d.port, kCallTimeout);
    });
  });
  if (!why.empty()) *error = why;
  return record;
}

// One call from ns, true when answered (else *error says why); with the
// daemon's known file the caller waits until it names ns's address, so that
// a restart keeps it.
inline bool CallOnce(const testing_kit::VethNamespace& ns, const DaemonUnderTest& d,
                     std::string* error) {
  bool answered = false;
  const std::string why = ns.RunInside(
      [&] { answered = d.ping("", ns.host_address(), d.port, std::chrono::seconds(10)); });
  if (!why.empty()) *error = why;
  if (!answered && error->empty()) {
    *error = "the first call from " + ns.inside_address() + " was not answered";
  }
  if (!answered || d.known_file.empty()) return answered;
  const auto until = Clock::now() + std::chrono::seconds(5);
  std::string text;
  while (Clock::now() < until) {
    if (testing_kit::ReadWholeFile(d.known_file, &text) &&
        text.find(ns.inside_address() + " ") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "the known clients' file " + d.known_file + " never named " + ns.inside_address();
  return false;
}

// A SigningFlood started inside ns; null, with *error saying why, when it
// did not start.
inline std::unique_ptr<SigningFlood> FloodFrom(const testing_kit::VethNamespace& ns,
                                               const SigningFloodOptions& o, std::string* error) {
  std::unique_ptr<SigningFlood> flood;
  *error = ns.RunInside([&] { flood = std::make_unique<SigningFlood>(o); });
  if (error->empty() && !flood->started()) *error = "the flood did not start";
  if (!error->empty()) flood.reset();
  return flood;
}

struct SigningRow {
  std::string skip;   // why the namespaces could not be made
  std::string error;  // set when the row could not be run
  SigningFloodCounts flood;
  SigningFloodCounts flood6;  // a second flood's, of IPv6
  CallRecord known;       // a known client's calls
  CallRecord first_time;  // first-time clients' calls (or those below the flood's range)
  CallRecord above;       // first-time clients above the flood's range
  CallRecord first_time6;  // first-time IPv6 clients
  CallRecord loopback;
  int64_t growth = 0;  // resident bytes, the most over the start
};

inline SigningRow KnownAddressFloodRow(const DaemonUnderTest& d) {
  SigningRow row;
  testing_kit::VethNamespace known_a;
  testing_kit::VethNamespace known_b;
  testing_kit::VethNamespace::Options ranges;
  ranges.local_ranges = {"10.77.0.0/16"};
  testing_kit::VethNamespace first_time(ranges);
  row.skip = known_a.error() + known_b.error() + first_time.error();
  if (!row.skip.empty()) return row;
  if (!CallOnce(known_a, d, &row.error) || !CallOnce(known_b, d, &row.error)) return row;
  constexpr int kCalls = 17;
  SigningFloodOptions o;
  o.host = known_a.host_address();
  o.port = d.port;
  o.duration = std::chrono::seconds(kCalls / 2 + 4);
  const std::unique_ptr<SigningFlood> flood = FloodFrom(known_a, o, &row.error);
  if (flood == nullptr) return row;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string e1, e2;
  std::thread b([&] { row.known = CallsFrom(known_b, d, kCalls, nullptr, &e1); });
  std::thread f([&] {
    row.first_time = CallsFrom(first_time, d, kCalls, [](int i) { return FirstTimeAddress(77, i); },
                               &e2);
  });
  row.loopback = CallTimes(kCalls, kCallEvery, [&](int) {
    return d.ping("", "127.0.0.1", d.port, kCallTimeout);
  });
  b.join();
  f.join();
  row.flood = flood->Wait();
  row.error = e1 + e2;
  return row;
}

inline SigningRow NetworkFloodRow(const DaemonUnderTest& d) {
  SigningRow row;
  // The node above the flood's range, every first-time client's network of
  // its own below or above it.
  testing_kit::VethNamespace::Options top;
  top.block = "10.250.0.0";
  testing_kit::VethNamespace node(top);
  testing_kit::VethNamespace::Options slash18;
  slash18.local_ranges = {"10.128.0.0/18"};
  testing_kit::VethNamespace attacker(slash18);
  testing_kit::VethNamespace::Options low;
  low.local_ranges = {"10.127.0.0/16"};
  testing_kit::VethNamespace below(low);
  testing_kit::VethNamespace::Options high;
  high.local_ranges = {"10.200.0.0/16"};
  testing_kit::VethNamespace above(high);
  row.skip = node.error() + attacker.error() + below.error() + above.error();
  if (!row.skip.empty()) return row;
  if (!CallOnce(node, d, &row.error)) return row;
  constexpr int kNodeCalls = 39;
  constexpr int kCalls = 17;
  SigningFloodOptions o;
  o.host = attacker.host_address();
  o.port = d.port;
  o.source_first = (10u << 24) | (128u << 16);
  o.source_count = 16384;
  o.duration = std::chrono::seconds(kNodeCalls / 2 + 12);
  const std::unique_ptr<SigningFlood> flood = FloodFrom(attacker, o, &row.error);
  if (flood == nullptr) return row;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  row.error = d.restart();
  if (!row.error.empty()) return row;
  std::string e1, e2, e3;
  std::thread n([&] { row.known = CallsFrom(node, d, kNodeCalls, nullptr, &e1); });
  std::thread lo([&] {
    row.first_time =
        CallsFrom(below, d, kCalls, [](int i) { return FirstTimeAddress(127, i); }, &e2);
  });
  row.above = CallsFrom(above, d, kCalls, [](int i) { return FirstTimeAddress(200, i); }, &e3);
  n.join();
  lo.join();
  row.flood = flood->Wait();
  row.error = e1 + e2 + e3;
  return row;
}

inline SigningRow HeldFlightsRow(const DaemonUnderTest& d, const std::string& after_flight) {
  SigningRow row;
  testing_kit::VethNamespace known;
  row.skip = known.error();
  if (!row.skip.empty()) return row;
  if (!CallOnce(known, d, &row.error)) return row;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PeakResident resident(d.pid());
  SigningFloodOptions o;
  o.host = "127.0.0.1";
  o.port = d.port;
  o.at_once = 4096;
  o.per_second = 0;
  o.hold = true;
  o.after_flight = after_flight;
  o.duration = std::chrono::seconds(8);
  SigningFlood flood(o);
  if (!flood.started()) {
    row.error = "the flood did not start";
    return row;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::string e;
  row.known = CallsFrom(known, d, 5, nullptr, &e);
  row.flood = flood.Wait();
  row.growth = resident.Stop();
  row.error = e;
  return row;
}

inline SigningRow RenewedFlightsRow(const DaemonUnderTest& d) {
  SigningRow row;
  testing_kit::VethNamespace known;
  testing_kit::VethNamespace::Options one;
  one.local_ranges = {"10.128.0.0/24"};
  testing_kit::VethNamespace attacker(one);
  testing_kit::VethNamespace::Options others;
  others.local_ranges = {"10.77.0.0/16"};
  testing_kit::VethNamespace first_time(others);
  row.skip = known.error() + attacker.error() + first_time.error();
  if (!row.skip.empty()) return row;
  if (!CallOnce(known, d, &row.error)) return row;
  constexpr int kCalls = 12;
  SigningFloodOptions o;
  o.host = attacker.host_address();
  o.port = d.port;
  o.source_first = (10u << 24) | (128u << 16);
  o.source_count = 256;
  o.at_once = 2048;
  o.per_second = 0;
  o.hold = true;
  o.hold_for = std::chrono::seconds(3);
  o.duration = std::chrono::seconds(kCalls / 2 + 5);
  const std::unique_ptr<SigningFlood> flood = FloodFrom(attacker, o, &row.error);
  if (flood == nullptr) return row;
  PeakResident resident(d.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string e1, e2;
  std::thread k([&] { row.known = CallsFrom(known, d, kCalls, nullptr, &e1); });
  row.first_time =
      CallsFrom(first_time, d, kCalls, [](int i) { return FirstTimeAddress(77, i); }, &e2);
  k.join();
  row.flood = flood->Wait();
  row.growth = resident.Stop();
  row.error = e1 + e2;
  return row;
}

// The i-th first-time IPv6 caller's address: a /48 of its own in
// fd00:766e::/32.
inline std::string FirstTimeAddress6(int i) {
  char text[48];
  std::snprintf(text, sizeof(text), "fd00:766e:%x::1", static_cast<unsigned>(i) & 0xffffu);
  return text;
}

// Runs body, the floods meanwhile started, and waits for them: what each did.
inline void WithFloods(const std::vector<std::pair<const testing_kit::VethNamespace*,
                                                   SigningFloodOptions>>& floods,
                       SigningRow* row, const std::function<void()>& body) {
  std::vector<std::unique_ptr<SigningFlood>> started;
  for (const auto& f : floods) {
    started.push_back(FloodFrom(*f.first, f.second, &row->error));
    if (started.back() == nullptr) return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  body();
  row->flood = started[0]->Wait();
  if (started.size() > 1) row->flood6 = started[1]->Wait();
}

inline SigningRow SameNetworkFloodRow(const DaemonUnderTest& d) {
  SigningRow row;
  testing_kit::VethNamespace::Options net4;
  net4.local_ranges = {"10.93.100.0/24"};
  testing_kit::VethNamespace v4(net4);
  // The flooder's /64 and the clients' (a local range of another pair), in
  // one /48.
  testing_kit::VethNamespace::Options flooder;
  flooder.prefix6 = "fd00:766c:93:1::";
  testing_kit::VethNamespace flooder6(flooder);
  testing_kit::VethNamespace::Options clients;
  clients.prefix6 = "fd00:766c:93:2::";
  clients.local_ranges = {"fd00:766c:93:3::/64"};
  testing_kit::VethNamespace clients6(clients);
  row.skip = v4.error() + flooder6.error() + clients6.error();
  if (!row.skip.empty()) return row;
  constexpr int kCalls = 17;
  SigningFloodOptions o;
  o.host = v4.host_address();
  o.port = d.port;
  o.source_first = (10u << 24) | (93u << 16) | (100u << 8) | 1u;
  o.source_count = 1;
  o.at_once = 2200;
  o.per_second = 750;
  o.duration = std::chrono::seconds(kCalls / 2 + 4);
  SigningFloodOptions o6 = o;
  o6.host = flooder6.host_address6();
  o6.source_count = 0;
  WithFloods({{&v4, o}, {&flooder6, o6}}, &row, [&] {
    std::string e1, e2;
    std::thread six([&] {
      row.first_time6 = CallsFrom(clients6, d, kCalls, [](int i) {
        return "fd00:766c:93:3::" + std::to_string(100 + i);
      }, &e2, clients6.host_address6());
    });
    row.first_time = CallsFrom(v4, d, kCalls, [](int i) {
      return "10.93.100." + std::to_string(2 + i);
    }, &e1);
    six.join();
    row.error = e1 + e2;
  });
  return row;
}

inline SigningRow ManyNetworksFloodRow(const DaemonUnderTest& d) {
  SigningRow row;
  testing_kit::VethNamespace::Options wide4;
  wide4.local_ranges = {"10.32.0.0/11"};
  testing_kit::VethNamespace attacker4(wide4);
  testing_kit::VethNamespace::Options wide6;
  wide6.local_ranges = {"fd00:7000::/35"};
  testing_kit::VethNamespace attacker6(wide6);
  testing_kit::VethNamespace::Options others;
  others.local_ranges = {"10.77.0.0/16", "fd00:766e::/32"};
  testing_kit::VethNamespace first_time(others);
  row.skip = attacker4.error() + attacker6.error() + first_time.error();
  if (!row.skip.empty()) return row;
  constexpr int kCalls = 17;
  SigningFloodOptions o;
  o.host = attacker4.host_address();
  o.port = d.port;
  o.source_first = (10u << 24) | (32u << 16) | 1u;
  o.source_count = 8192;
  o.source_stride = 256;  // one /24 each
  o.at_once = 2200;
  o.per_second = 750;
  o.duration = std::chrono::seconds(kCalls / 2 + 4);
  SigningFloodOptions o6 = o;
  o6.host = attacker6.host_address6();
  o6.source_first = 0;
  o6.source_stride = 1;
  o6.source6 = "fd00:7000::1";
  WithFloods({{&attacker4, o}, {&attacker6, o6}}, &row, [&] {
    std::string e1, e2;
    std::thread f([&] {
      row.first_time = CallsFrom(first_time, d, kCalls,
                                 [](int i) { return FirstTimeAddress(77, i); }, &e1);
    });
    std::thread six([&] {
      row.first_time6 = CallsFrom(first_time, d, kCalls, FirstTimeAddress6, &e2,
                                  first_time.host_address6());
    });
    row.loopback = CallTimes(kCalls, kCallEvery, [&](int) {
      return d.ping("", "127.0.0.1", d.port, kCallTimeout);
    });
    f.join();
    six.join();
    row.error = e1 + e2;
  });
  return row;
}

struct StopRow {
  std::string skip;
  std::string error;
  int64_t joined = -1;     // the node's second in the file after its first call
  int64_t refreshed = -1;  // and after the stop
  int status = -1;         // the daemon's exit status
};

// The second the known clients' file holds for address, -1 when none.
inline int64_t SecondInFile(const std::string& file, const std::string& address) {
  std::string text;
  if (!testing_kit::ReadWholeFile(file, &text)) return -1;
  const size_t at = text.find("\n" + address + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + address.size() + 2);
}

inline StopRow StopAfterRefreshRow(const DaemonUnderTest& d) {
  StopRow row;
  testing_kit::VethNamespace node;
  row.skip = node.error();
  if (!row.skip.empty()) return row;
  if (!CallOnce(node, d, &row.error)) return row;
  row.joined = SecondInFile(d.known_file, node.inside_address());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  bool answered = false;
  row.error = node.RunInside(
      [&] { answered = d.ping("", node.host_address(), d.port, std::chrono::seconds(10)); });
  if (row.error.empty() && !answered) row.error = "the second call was not answered";
  if (!row.error.empty()) return row;
  row.status = d.stop(SIGTERM);
  row.refreshed = SecondInFile(d.known_file, node.inside_address());
  return row;
}

// Every call of record answered within the call time-out.
inline void ExpectAllAnswered(const CallRecord& record, const char* who) {
  EXPECT_EQ(record.answered, record.calls) << who << ": unanswered at calls" << record.missed;
  EXPECT_LE(record.slowest, kCallTimeout) << who;
}

inline void ExpectAtLeast(const CallRecord& record, int answered, const char* who) {
  EXPECT_GE(record.answered, answered)
      << who << ": " << record.answered << " of " << record.calls << ", unanswered at calls"
      << record.missed;
}

// The row's figures, for the test's output.
inline std::string Describe(const SigningRow& row) {
  auto calls = [](const CallRecord& r) {
    return std::to_string(r.answered) + "/" + std::to_string(r.calls) + " (slowest " +
           std::to_string(r.slowest.count()) + " ms)";
  };
  return "flood: " + std::to_string(row.flood.opened) + " opened, " +
         std::to_string(row.flood.flights) + " flights, " +
         std::to_string(row.flood.closed_by_server) + " closed by the server" +
         (row.flood6.opened != 0 ? "; IPv6 flood: " + std::to_string(row.flood6.opened) +
                                       " opened, " + std::to_string(row.flood6.flights) +
                                       " flights"
                                 : std::string()) +
         "; known " + calls(row.known) + ", first-time " + calls(row.first_time) + ", above " +
         calls(row.above) + ", first-time IPv6 " + calls(row.first_time6) + ", loopback " +
         calls(row.loopback) + "; growth " +
         std::to_string(row.growth / 1024) + " KiB";
}

// What the rows show of a daemon whatever its service.
inline void ExpectKnownAddressFloodHeld(const SigningRow& row) {
  std::cout << Describe(row) << std::endl;
  EXPECT_GT(row.flood.flights, 3000) << "the flood made too few flights to show anything";
  ExpectAllAnswered(row.known, "the second known client");
  ExpectAtLeast(row.first_time, 15, "first-time clients");
  ExpectAtLeast(row.loopback, 15, "loopback clients");
}

inline void ExpectNetworkFloodHeld(const SigningRow& row) {
  std::cout << Describe(row) << std::endl;
  EXPECT_GT(row.flood.flights, 3000) << "the flood made too few flights to show anything";
  ExpectAtLeast(row.known, 35, "the node known before the restart");
  ExpectAtLeast(row.first_time, 15, "first-time clients below the flood's /18");
  ExpectAtLeast(row.above, 15, "first-time clients above the flood's /18");
}

inline void ExpectHeldFlightsHeld(const SigningRow& row, int64_t max_growth) {
  std::cout << Describe(row) << std::endl;
  EXPECT_GT(row.flood.flights, 1000) << "too few flights were held to show anything";
  EXPECT_LT(row.growth, max_growth) << row.growth / 1024 << " KiB";
  ExpectAllAnswered(row.known, "the known client");
}

inline void ExpectRenewedFlightsHeld(const SigningRow& row, int64_t max_growth) {
  std::cout << Describe(row) << std::endl;
  EXPECT_GT(row.flood.flights, 1000) << "too few flights were held to show anything";
  EXPECT_LT(row.growth, max_growth) << row.growth / 1024 << " KiB";
  ExpectAllAnswered(row.known, "the known client");
  ExpectAtLeast(row.first_time, 11, "first-time clients of other networks");
}

inline void ExpectSameNetworkFloodHeld(const SigningRow& row) {
  std::cout << Describe(row) << std::endl;
  EXPECT_GT(row.flood.flights, 1500) << "the IPv4 flood made too few flights to show anything";
  EXPECT_GT(row.flood6.flights, 1500) << "the IPv6 flood made too few flights to show anything";
  ExpectAtLeast(row.first_time, 15, "first-time clients of the flooder's /24");
  ExpectAtLeast(row.first_time6, 15, "first-time clients of the flooder's /48");
}

inline void ExpectManyNetworksFloodHeld(const SigningRow& row) {
  std::cout << Describe(row) << std::endl;
  // The IPv6 flood's /35 is one wide group: it gets that group's share of
  // the flights alone, so its flights show little; its connections count.
  EXPECT_GT(row.flood.flights + row.flood6.flights, 3000)
      << "the floods made too few flights to show anything";
  EXPECT_GT(row.flood6.opened, 3000) << "the IPv6 flood opened too few connections";
  ExpectAtLeast(row.first_time, 15, "first-time IPv4 clients");
  ExpectAtLeast(row.first_time6, 15, "first-time IPv6 clients");
  ExpectAtLeast(row.loopback, 15, "loopback clients");
}

inline void ExpectRefreshKeptAtStop(const StopRow& row) {
  EXPECT_EQ(row.status, 0) << "a SIGTERM stop";
  ASSERT_GT(row.joined, 0) << "the first call's time was never in the file";
  EXPECT_GT(row.refreshed, row.joined) << "the refreshed time was lost at the stop";
}

}  // namespace load_test

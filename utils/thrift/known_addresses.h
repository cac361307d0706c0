// The addresses a TLS server knows: those that finished a mutual handshake
// with it within Options::known_for (a day), the last Options::max of them,
// kept by their whole-address key (utils/thrift/admission_shares.h).
//
// With Options::file set the list outlives the process: it is loaded from
// that file at construction and saved to it by a thread of its own, through
// the suite's one atomic file writer (utils/file_rewrite.h; mode 0600, the
// writer's owner), so a restart keeps the cluster's nodes first. A save
// follows at once when an address joins the list, and otherwise, when only
// the times of known addresses moved on, at most once every
// Options::refresh_every (a minute): never once per handshake. Destruction
// and Flush() save what is still unsaved, and so does a clean stop of the
// process (a stop hook, utils/stop_signal.h). The file is text, one address a line with the
// wall-clock second of its last mutual handshake ("10.0.0.2 1767225600"),
// lines starting with "#" aside. At load, entries older than known_for are
// dropped, a time in the future counts as now, lines that are not an
// address and a time are skipped with one WARNING naming the first (and
// counting the others), the other lines kept, and a file that does not load
// (not a regular file of this process's user that only its owner may read
// and write, larger than 1 MiB) is ignored whole, with one WARNING naming
// it and why; a missing file is an empty list. A save that fails logs one WARNING, and no more
// until a save succeeds.
//
// Safe to call from any thread; the members never wait for the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace utils {
namespace thrift {

class KnownAddresses {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    size_t max = 4096;
    std::chrono::seconds known_for{24 * 3600};
    std::string file;         // empty: kept in memory only
    std::string description;  // the server, for log lines ("port 12801")
    std::chrono::milliseconds refresh_every{60 * 1000};
  };

  explicit KnownAddresses(const Options& options);
  ~KnownAddresses();
  KnownAddresses(const KnownAddresses&) = delete;
  KnownAddresses& operator=(const KnownAddresses&) = delete;

  // Whether whole finished a mutual handshake within known_for of now.
  bool Contains(const std::string& whole, Clock::time_point now);
  // whole finished one at now.
  void Remember(const std::string& whole, Clock::time_point now);
  size_t size();

  // Saves now what is unsaved (nothing without a file); returns once the
  // file is written.
  void Flush();

  // The file's text for entries, and the entries of a file's text (steady
  // times from the wall-clock seconds given now); Parse returns "" or the
  // lines it skipped ("line 3 (\"garbage\") is not an address and a time").
  static std::string Format(const std::unordered_map<std::string, Clock::time_point>& entries,
                            Clock::time_point now, int64_t wall_now);
  static std::string Parse(const std::string& text, Clock::time_point now, int64_t wall_now,
                           std::chrono::seconds known_for, size_t max,
                           std::unordered_map<std::string, Clock::time_point>* entries);

 private:
  void Load();
  void Save();

  const Options options_;
  std::mutex mu_;
  std::mutex save_mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Clock::time_point> known_;
  bool joined_ = false;     // an address joined since the last save
  bool refreshed_ = false;  // a known address's time moved on since then
  bool stopping_ = false;
  bool save_failed_ = false;  // the last save failed (and was logged)
  Clock::time_point last_save_{};
  uint64_t stop_hook_ = 0;
  std::thread saver_;
};

}  // namespace thrift
}  // namespace utils

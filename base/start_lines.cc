// The lines of a start that becomes a daemon.
#include "base/start_lines.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace base {

namespace {

struct HeldLine {
  google::base::Logger* logger;
  bool force_flush;
  time_t timestamp;
  std::string text;
};

struct StartLines {
  std::mutex mu;
  // Written under mu; read without it first, so that once the keeping is
  // over a sink's line costs no lock.
  std::atomic<bool> keeping{false};
  std::string stderr_text;
  size_t stderr_dropped = 0;
  std::vector<HeldLine> held;
  size_t held_bytes = 0;
  size_t held_dropped = 0;
};

// Made once, never freed: sinks may log while the process exits.
StartLines& Lines() {
  static StartLines* lines = new StartLines;
  return *lines;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Ends the keeping; the held lines go to their loggers.
void ReleaseHeld() {
  std::vector<HeldLine> held;
  size_t dropped = 0;
  {
    StartLines& lines = Lines();
    std::lock_guard<std::mutex> lock(lines.mu);
    if (!lines.keeping) return;
    lines.keeping = false;
    held.swap(lines.held);
    dropped = lines.held_dropped;
    lines.stderr_text.clear();
  }
  for (const HeldLine& line : held) {
    line.logger->Write(line.force_flush, line.timestamp, line.text.data(), line.text.size());
  }
  if (dropped > 0 && !held.empty()) {
    const std::string note = "(" + std::to_string(dropped) +
                             " bytes of lines written before the fork were dropped)\n";
    held.back().logger->Write(true, held.back().timestamp, note.data(), note.size());
  }
}

}  // namespace

void KeepStartLines() {
  StartLines& lines = Lines();
  {
    std::lock_guard<std::mutex> lock(lines.mu);
    if (lines.keeping) return;
    lines.keeping = true;
  }
  // A start that ends before the fork writes its held lines itself.
  std::atexit(ReleaseHeld);
}

void WriteStartLinesInDaemon() {
  std::string text;
  size_t dropped = 0;
  {
    StartLines& lines = Lines();
    std::lock_guard<std::mutex> lock(lines.mu);
    if (!lines.keeping) return;
    text.swap(lines.stderr_text);
    dropped = lines.stderr_dropped;
  }
  if (dropped > 0) {
    text += "(" + std::to_string(dropped) +
            " bytes written on standard error before the fork were dropped)\n";
  }
  WriteAll(STDERR_FILENO, text);
  ReleaseHeld();
}

void KeepStartStderrText(const std::string& text) {
  StartLines& lines = Lines();
  if (!lines.keeping.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(lines.mu);
  if (!lines.keeping) return;
  if (lines.stderr_text.size() + text.size() > kMaxStartLineBytes) {
    lines.stderr_dropped += text.size();
    return;
  }
  lines.stderr_text += text;
}

bool HoldStartFileLine(google::base::Logger* logger, bool force_flush, time_t timestamp,
                       const std::string& text) {
  StartLines& lines = Lines();
  if (!lines.keeping.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(lines.mu);
  if (!lines.keeping) return false;
  // An empty write asks for a flush: there is nothing to flush yet, and
  // passing it on could make the file.
  if (text.empty()) return true;
  if (lines.held_bytes + text.size() > kMaxStartLineBytes) {
    lines.held_dropped += text.size();
    return true;
  }
  lines.held_bytes += text.size();
  lines.held.push_back(HeldLine{logger, force_flush, timestamp, text});
  return true;
}

}  // namespace base

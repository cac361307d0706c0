// Stack capture, symbolisation and demangling.
#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>

__attribute__((noinline)) int os_backtrace(void** frames, int max) {
  const int n = backtrace(frames, max);
  asm volatile("" ::: "memory");  // keeps this frame (no tail call)
  return n;
}

int os_backtrace_symbols(void* const* frames, int count, std::vector<std::string>* out) {
  if (count <= 0) return 0;
  char** symbols = backtrace_symbols(frames, count);
  if (symbols == nullptr) return -1;
  for (int i = 0; i < count; ++i) out->emplace_back(symbols[i] != nullptr ? symbols[i] : "");
  std::free(symbols);
  return 0;
}

namespace platform {

std::string GetDemangledFrameSymbol(std::string frame) {
  const size_t open = frame.rfind('(');
  const size_t plus = frame.rfind('+');
  const size_t close = frame.rfind(')');
  if (open == std::string::npos || plus == std::string::npos || close == std::string::npos ||
      !(open < plus && plus < close)) {
    return frame;
  }
  const std::string name = frame.substr(open + 1, plus - open - 1);
  if (name.empty()) return frame;
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    std::free(demangled);
    return frame;
  }
  std::string result = frame.substr(0, open + 1);
  result.append(demangled);
  std::free(demangled);
  result.append(frame, plus, std::string::npos);  // "+offset) [address]"
  return result;
}

std::string FormatStackTrace(const std::vector<std::string>& symbols, int skip) {
  if (skip < 0) skip = 0;
  const int n = static_cast<int>(symbols.size());
  std::string out;
  for (int i = 0; i < n - skip; ++i) {
    if (i > 0) out.push_back('\n');
    out.append("    (").append(std::to_string(i)).append(") ");
    out.append(GetDemangledFrameSymbol(symbols[skip + i]));
  }
  return out;
}

namespace {

// Room for frames a sanitizer's interceptor adds under the capture.
constexpr int kSlack = 4;

// The kept part [*start, *start + *count) of the n frames a capture took
// right under the public function whose return address is caller; false when
// nothing is kept. Frames are counted as if the capture held os_backtrace (0)
// and that function (1) below its caller; the caller's frame is found by its
// return address, so interceptor frames (or an optimised-away os_backtrace
// frame) do not shift the trace.
bool KeptFrames(void* const* frames, int n, void* caller, int skip, int* start, int* count) {
  int offset = 0;
  for (int i = 0; i < n && i < 2 + kSlack; ++i) {
    if (frames[i] == caller) {
      offset = i - 2;
      break;
    }
  }
  const int logical = std::min(n - offset, kMaxStackFrames);
  if (skip >= logical) return false;
  *start = skip + offset;
  if (*start < 0 || *start >= n) return false;
  *count = logical - skip;
  return true;
}

// The trace text of count captured frames: "" for none or when symbolising
// fails.
std::string SymbolizeFrames(void* const* frames, int count) {
  if (count <= 0) return std::string();
  std::vector<std::string> symbols;
  if (os_backtrace_symbols(frames, count, &symbols) != 0) return std::string();
  return FormatStackTrace(symbols, 0);
}

}  // namespace

__attribute__((noinline)) std::string GetStackTraceHelper(int skip) {
  if (skip < 0) skip = 0;
  if (skip >= kMaxStackFrames) return std::string();
  void* frames[kMaxStackFrames + kSlack];
  const int n = os_backtrace(frames, kMaxStackFrames + kSlack);
  int start = 0, count = 0;
  if (!KeptFrames(frames, n, __builtin_return_address(0), skip, &start, &count)) {
    return std::string();
  }
  return SymbolizeFrames(frames + start, count);
}

__attribute__((noinline)) std::vector<void*> CaptureStackFrames(int skip) {
  if (skip < 0) skip = 0;
  if (skip >= kMaxStackFrames) return {};
  void* frames[kMaxStackFrames + kSlack];
  const int n = os_backtrace(frames, kMaxStackFrames + kSlack);
  int start = 0, count = 0;
  if (!KeptFrames(frames, n, __builtin_return_address(0), skip, &start, &count)) return {};
  return std::vector<void*>(frames + start, frames + start + count);
}

std::string SymbolizeStackFrames(const std::vector<void*>& frames) {
  return SymbolizeFrames(frames.data(), static_cast<int>(frames.size()));
}

}  // namespace platform

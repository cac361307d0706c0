// Stack traces of the calling thread as readable text.
//
// GetStackTraceHelper captures at most 32 frames, symbolises them with the C
// library and demangles each function name; every line reads
//   "    (<i>) <file>(<demangled name>+<offset>) [<address>]"
// numbered from 0 for the innermost frame kept, joined by "\n" with no line
// break after the last. CaptureStackFrames takes the same frames without
// symbolising them, and SymbolizeStackFrames gives the text GetStackTraceHelper
// would have given for them, so a trace can be captured where it arises and
// turned into text only when it is read. The functions keep no state and are
// thread-safe.
// Function names of the executable itself appear only when it exports its
// symbols (linked with -rdynamic).
#pragma once

#include <string>
#include <vector>

// The platform's stack capture (glibc backtrace): fills up to max return
// addresses, innermost first, and returns their number.
int os_backtrace(void** frames, int max);

// The platform's symbol lookup (glibc backtrace_symbols): appends one text per
// address to out and returns 0; returns -1 and appends nothing on failure.
int os_backtrace_symbols(void* const* frames, int count, std::vector<std::string>* out);

namespace platform {

// The largest number of frames a trace holds.
constexpr int kMaxStackFrames = 32;

// The calling thread's stack without its skip innermost frames (the first of
// which is os_backtrace's own); "" when symbolising fails or skip >= frames.
std::string GetStackTraceHelper(int skip);

// The return addresses GetStackTraceHelper(skip) would symbolise, counted
// the same way (os_backtrace's frame is 0, this function's 1); empty when
// skip >= frames.
std::vector<void*> CaptureStackFrames(int skip);

// The text of GetStackTraceHelper for frames taken by CaptureStackFrames: ""
// for none or when symbolising fails. Frames of a library unloaded since the
// capture are shown as the C library finds them then.
std::string SymbolizeStackFrames(const std::vector<void*>& frames);

// One symbol line "file(name+offset) [address]" with name demangled; the line
// unchanged when it has no such form or the name is not a mangled name.
std::string GetDemangledFrameSymbol(std::string frame);

// The numbered, demangled lines of symbols[skip..], joined by "\n".
std::string FormatStackTrace(const std::vector<std::string>& symbols, int skip);

}  // namespace platform

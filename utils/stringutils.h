// Byte-string helpers: predicates, in-place edits, splitting and joining,
// comparison, decimal parsing and small formatters.
//
// Every function works on raw bytes with the POSIX locale's classes (blank is
// space and tab; white space adds \n \v \f \r; printable is 0x20..0x7E); bytes
// of 0x80 and above belong to no class. Functions taking a string pointer to
// test treat null as empty. Functions that edit in place take a pointer; the
// strip functions return whether they changed anything. ToInt and ToUInt64
// write their output only on success and log one ERROR line on failure. All
// functions are reentrant and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace utils {

// ---- Predicates ----------------------------------------------------------

// True when t occurs in s (an empty t occurs in every s).
bool ContainsString(const std::string& s, const std::string& t);
// True when s is null or empty.
bool IsEmpty(const std::string* s);
// True when s is null, empty, or only blanks (space, tab).
bool IsBlank(const std::string* s);
// True when s is null, empty, or only white space.
bool IsSpaces(const std::string* s);
// True when every byte is in 0x20..0x7E (the empty string is printable).
bool IsPrintable(const std::string& s);
bool HasPrefix(const std::string& s, const std::string& prefix);
bool HasSuffix(const std::string& s, const std::string& suffix);

// ---- Edits ---------------------------------------------------------------

// Removes prefix from *s when present; returns whether it did.
bool StripPrefix(std::string* s, const std::string& prefix);
// s without prefix; ends the process through a fatal check when s does not
// begin with it.
std::string StripPrefixOrDie(std::string s, const std::string& prefix);
// Removes suffix from *s when present (an empty suffix is always "present"
// and changes nothing); returns whether it matched.
bool StripSuffix(std::string* s, const std::string& suffix);
// s without suffix; fatal check when s does not end with it.
std::string StripSuffixOrDie(std::string s, const std::string& suffix);
// Removes every white-space byte wherever it stands; the rest keep their order.
void StripWhitespace(std::string* s);
// s without its first and last byte when both are '"' or both are '\''.
// A lone quote byte is returned unchanged.
std::string UnQuote(const std::string& s);
// *out = in with A-Z mapped to a-z; in and out may be the same string.
void ToLower(const std::string& in, std::string* out);
// s with every byte `from` replaced by `to`.
std::string Replace(std::string s, char from, char to);
// text with every occurrence of from replaced by to, left to right; text
// produced by a replacement is not searched again. from must not be empty
// (an empty from returns text unchanged).
std::string Replace(std::string text, const std::string& from, const std::string& to);
// *s becomes n zero bytes.
void Zero(size_t n, std::string* s);
// s with every control byte (0x00..0x1F except tab, and 0x7F) shown as '?':
// the form in which a log line quotes a value another user wrote, so that
// the value can neither break the line nor move the terminal's cursor.
std::string ShowControlBytes(std::string s);
// The same of at most max_bytes of s, "..." marking a cut: how a log line
// quotes a value another user wrote that may be long.
std::string ShowControlBytes(const std::string& s, size_t max_bytes);

// ---- Splitting and joining -------------------------------------------------

// Fields of s separated by any byte of delimiters; empty fields are kept, so
// k separators give k + 1 fields. An empty s gives no fields; an empty
// delimiter set gives s itself.
std::vector<std::string> Split(const std::string& s, const std::string& delimiters);
std::vector<std::string> Split(const std::string& s, char delimiter);
// Same fields as Split(s, delimiter), read as delimiter-terminated lines.
std::vector<std::string> SplitNoBoost(const std::string& s, char delimiter);
// (text before, text after) the last separator; (s, "") when absent.
std::pair<std::string, std::string> SplitLast(const std::string& s, const std::string& separator);
std::pair<std::string, std::string> SplitLast(const std::string& s, char separator);
// items joined by separator; no items give "".
std::string JoinStrings(const std::vector<std::string>& items, const std::string& separator);
std::string Join(const std::vector<std::string>& items, const std::string& separator);
// The decimal texts of values (as std::to_string writes them) joined with
// separator; no values give "".
template <typename Number, typename = std::enable_if_t<std::is_integral<Number>::value>>
std::string Join(const std::vector<Number>& values, const std::string& separator) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const Number value : values) texts.push_back(std::to_string(value));
  return Join(texts, separator);
}
// "{ " + indexes of the true entries joined by "," + " }".
std::string BoolVectorToString(const std::vector<bool>& v);
// "k1: v1, k2: v2" in vector order.
std::string GetStringFromKeyValuePairs(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// ---- Comparison -------------------------------------------------------------

// Equality of a and b in a number of steps equal to b's length whatever the
// contents, so that the time taken tells nothing about where they differ.
bool SecureStringCompare(const std::string& a, const std::string& b);
// The longest leading part a and b share.
std::string LongestCommonPrefix(const std::string& a, const std::string& b);
// *first: index of the first differing byte in [0, len); *end: index of the
// next byte after it that is equal again, or len. Both len when all equal,
// both 0 when len <= 0.
void FindDifferingBytes(const char* a, const char* b, long len, long* first, long* end);

// ---- Number parsing -------------------------------------------------------

// Base-10 signed 32-bit number (strtol form); the whole of s must be used.
bool ToInt(const std::string& s, int* out);
// Base-10 unsigned 64-bit number (strtoul form, "-1" wraps to 2^64 - 1); the
// whole of s must be used.
bool ToUInt64(const std::string& s, uint64_t* out);

// ---- Formatting -----------------------------------------------------------

// printf-style formatting; at most 255 bytes, longer output is cut.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The system's text for errnum (thread-safe lookup); never fails.
std::string StrErrorR(int errnum);
// n in powers of 1000 with one decimal and a unit: "1.5KB", "18.4EB".
std::string PrettyPrintBytes(uint64_t n);
// 64-bit MurmurHash2 of the bytes with the seed the GNU standard library
// uses for std::hash of strings.
uint64_t HashBytes(const void* data, size_t len);
// The shard (hash mod n) of key in decimal, zero-filled to the digits of
// n - 1. n must be at least 1.
std::string Shard(const std::string& key, size_t n);

}  // namespace utils

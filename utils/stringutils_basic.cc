// The helpers of utils/stringutils.h that need nothing but the C++ standard
// library: searching, prefix and suffix edits, white space, replacing,
// splitting and joining. They live apart from the rest of stringutils.cc so
// that a program linking none of the suite's libraries can compile this one
// file in.
#include "utils/stringutils.h"

namespace utils {

namespace {

// Matches six ASCII bytes whatever the process locale says. Bytes from 0x80 up never match, so
// UTF-8 sequences are not taken for white space.
bool IsSpaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// An empty t is found at position 0, so the answer is then true for any s, even an empty one.
bool ContainsString(const std::string& s, const std::string& t) {
  return s.find(t) != std::string::npos;
}

bool IsSpaces(const std::string* s) {
  // Null and the empty string both count as all spaces, so a true result does not promise that s
  // may be dereferenced.
  if (s == nullptr) return true;
  for (unsigned char c : *s) {
    if (!IsSpaceByte(c)) return false;
  }
  return true;
}

bool HasPrefix(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool HasSuffix(const std::string& s, const std::string& suffix) {
  // The size test has to come first: with a suffix longer than s the subtraction would wrap round
  // and compare would throw std::out_of_range.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StripPrefix(std::string* s, const std::string& prefix) {
  if (!HasPrefix(*s, prefix)) return false;
  s->erase(0, prefix.size());
  return true;
}

bool StripSuffix(std::string* s, const std::string& suffix) {
  if (!HasSuffix(*s, suffix)) return false;
  s->resize(s->size() - suffix.size());
  return true;
}

void StripWhitespace(std::string* s) {
  // Compacts in place: w never runs ahead of r, so no byte is overwritten before it is read. White
  // space inside the text goes too: "a b\n" becomes "ab".
  size_t w = 0;
  for (size_t r = 0; r < s->size(); ++r) {
    unsigned char c = (*s)[r];
    if (!IsSpaceByte(c)) (*s)[w++] = static_cast<char>(c);
  }
  s->resize(w);
}

std::string ShowControlBytes(std::string s) {
  for (char& c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    // A tab is kept but a newline becomes '?', so the result stays on one line. The length does
    // not change.
    if ((u < 0x20 && u != '\t') || u == 0x7f) c = '?';
  }
  return s;
}

std::string ShowControlBytes(const std::string& s, size_t max_bytes) {
  if (s.size() <= max_bytes) return ShowControlBytes(s);
  // The cut counts bytes, so it can split a multi-byte character, and the result is three bytes
  // longer than max_bytes.
  return ShowControlBytes(s.substr(0, max_bytes)) + "...";
}

std::string Replace(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // An empty from would be found at every position, and the loop below would not end.
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching resumes after the inserted text, so replacing "a" by "aa" ends instead of matching
    // its own output.
    pos += to.size();
  }
  return text;
}

std::vector<std::string> Split(const std::string& s, const std::string& delimiters) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  bool is_delim[256] = {};
  for (unsigned char c : delimiters) is_delim[c] = true;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_delim[static_cast<unsigned char>(s[i])]) {
      out.emplace_back(s, start, i - start);
      start = i + 1;
    }
  }
  // The field after the last delimiter is added even when empty: "a,,b," split at ',' gives "a",
  // "", "b", "". Only an empty s gives no fields at all.
  out.emplace_back(s, start, s.size() - start);
  return out;
}

std::vector<std::string> Split(const std::string& s, char delimiter) {
  return Split(s, std::string(1, delimiter));
}

std::string JoinStrings(const std::vector<std::string>& items, const std::string& separator) {
  if (items.empty()) return "";
  // With no items the subtraction would wrap, which the return above prevents.
  size_t total = separator.size() * (items.size() - 1);
  for (const auto& item : items) total += item.size();
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  return JoinStrings(items, separator);
}

}  // namespace utils

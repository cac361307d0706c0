// Building JSON text by concatenation and reading JSON text into flat maps
// and lists.
//
// Builders never validate their pieces: GetJSONField, GetJSONArray and
// GetJSONDict take texts that are already JSON values. The quoting builders
// (QuoteString and those built on it) escape the double quote, the backslash
// and bytes below 0x20 of the text they quote and nothing else, so "/" and
// Base64 text come out unchanged and a value taken from outside cannot break
// the document.
//
// Readers parse with the Boost.PropertyTree JSON reader, in which every value
// is a string (numbers keep their literal text; true, false, null become
// "true", "false", "null"). They return 0, or -1 after logging
// "Caught exception <what>" at ERROR; output added before a failure stays.
// Every reader first refuses a text longer than kMaxJsonTextBytes or nested
// deeper than kMaxJsonDepth arrays and objects (-1, logged as above; the
// JsonObject constructor throws std::length_error), so no input can exhaust
// the stack or memory of the recursive reader.
// A nested value is returned as the property-tree writer's indented JSON text
// (leaves written as strings, a final newline; an array value is written as
// an object whose members have empty names); an empty object, an empty array
// and an empty string all come back as "{\n}\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace utils {

constexpr size_t kMaxJsonTextBytes = 16 * 1024 * 1024;
constexpr size_t kMaxJsonDepth = 64;

// ---- Builders ---------------------------------------------------------------

// "\"" + s + "\"", with '"', '\' and bytes below 0x20 escaped.
std::string QuoteString(const std::string& s);
// s with full JSON escapes, "/" included (as "\/"); no quotes added.
std::string EscapeString(const std::string& s);
// "\"" + key + "\": " + value; neither is escaped.
std::string GetJSONField(const std::string& key, const std::string& value);
// "[ " + items joined by ", " + " ]".
std::string GetJSONArray(const std::vector<std::string>& items);
// "{ " + fields joined by ", " + " }".
std::string GetJSONDict(const std::vector<std::string>& fields);
// "{ " + fields joined by ",\n" + " }".
std::string GetJSONDictWithNewlines(const std::vector<std::string>& fields);
// GetJSONArray of the quoted items (a set in ascending byte order).
std::string GetJSONStringArray(const std::vector<std::string>& items);
std::string GetJSONStringArray(const std::set<std::string>& items);
// GetJSONDict of "key": "value" members in vector order; key and value are
// quoted (and escaped) as by QuoteString.
std::string GetJSONDictFromKeyValuePairs(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// ---- Readers ------------------------------------------------------------------

// Appends the value of every top-level child (array elements or member
// values; a nested child gives ""). out is not cleared.
int ParseJSONStringArray(const std::string& text, std::vector<std::string>* out);
// text is one JSON string literal with its quotes; *out gets its unescaped
// bytes (\u escapes become UTF-8). -1 (logged) otherwise, out unchanged.
int UnescapeJSONString(const std::string& text, std::string* out);
// Top-level members of a JSON object: a non-empty leaf is inserted only when
// the key is absent (first occurrence wins, existing entries stay); a nested
// value or an empty text sets out[key] to its JSON text.
int ParseJSONStringDict(const std::string& text, std::map<std::string, std::string>* out);
// The same, logging nothing when text is not a JSON object: for a reader
// to which other text is no fault (the log viewer's lines).
int TryParseJSONStringDict(const std::string& text, std::map<std::string, std::string>* out);
// A JSON array of objects; each element becomes a map as above, except that
// the last occurrence of a key wins.
int ParseJSONStringDictArray(const std::string& text,
                             std::vector<std::map<std::string, std::string>>* out);
// A JSON object whose members are arrays of unsigned numbers: each element is
// appended to out[key]. An element that is not a whole unsigned decimal is
// logged (by ToUInt64) and skipped; members without elements add no key.
int ParseJSONStringDict(const std::string& text,
                        std::map<std::string, std::vector<uint64_t>>* out);

// A parsed JSON document and the text it was made from. The constructor
// throws the reader's exception on malformed text.
class JsonObject {
 public:
  explicit JsonObject(const std::string& text);

  // Inserts every top-level child's key and value text; first occurrence
  // wins, entries already present stay.
  void Parse(std::map<std::string, std::string>* out) const;

  const boost::property_tree::ptree& tree() const { return tree_; }
  const std::string& text() const { return text_; }

 private:
  boost::property_tree::ptree tree_;
  std::string text_;
};

}  // namespace utils

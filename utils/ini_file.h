// utils::ini: INI files held as ordered sections of ordered key = value pairs.
//
// IniFile keeps its sections in the order they were first read or set, and
// the keys of each section likewise. Section and key names are trimmed of
// blanks, tabs, line ends, form feeds and vertical tabs at both ends and
// lower-cased (ASCII) on every access, so a name is found whatever its case
// or surrounding blanks, and is stored and written in that normal form.
// Values are stored trimmed the same way.
//
// Reading (Parse / ReadIniFile): lines end at "\n" (a "\r" before it is
// trimmed away). A line "[name]" opens (or reopens) a section; a line
// holding "=" outside its first "\=" pairs gives a key (text before the first
// unescaped "=", with "\=" read as "=") and a value (text after it); blank
// lines, lines beginning with ";" or "#", key lines before the first section
// and other lines are skipped. A key read twice keeps its first place and the
// later value. The reader bounds the input: a file above kMaxIniFileBytes or a
// line above kMaxIniLineBytes fails with an ERRNO status (-27, EFBIG), a path
// that is not a regular file with -22; the open's own failure keeps its errno
// (-2 for a missing file), so callers can tell a missing file from one they
// may not overwrite.
//
// Writing (Generate): the pretty form. Each section is "[" name "]"; when it
// has keys, a line end follows and then one line per key: the key (each "="
// in it written "\="), " = " and the value; key lines are separated by single
// line ends; two line ends stand between sections; nothing follows the last
// line. Comments and blank lines of a file read earlier are not kept. The
// text is written to disk by the caller (through the suite's one file
// replacement writer), so this kit never writes a file itself.
//
// Names and values are stored as given (after trimming): callers refuse
// those that hold line breaks or NUL before they set them, since the pretty
// form could not carry them.
//
// An IniFile is a plain value: copy it freely; one object is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace utils {
namespace ini {

constexpr size_t kMaxIniFileBytes = 1024 * 1024;
constexpr size_t kMaxIniLineBytes = 16 * 1024;

// name trimmed and lower-cased.
std::string NormalName(const std::string& name);
// text without the blanks, tabs, line ends, form feeds and vertical tabs at
// either end.
std::string TrimIni(const std::string& text);

class IniFile {
 public:
  using Keys = std::vector<std::pair<std::string, std::string>>;

  // Replaces the contents with those of text (bounded as a file is).
  Status Parse(const std::string& text);
  // The pretty form of the whole structure.
  std::string Generate() const;

  size_t SectionCount() const { return sections_.size(); }
  // Section names in order.
  std::vector<std::string> SectionNames() const;
  bool HasSection(const std::string& section) const;
  bool HasKey(const std::string& section, const std::string& key) const;
  // The value, or "" when the section or key is missing.
  std::string Get(const std::string& section, const std::string& key) const;
  // The keys of a section in order (empty when it is missing).
  Keys GetKeys(const std::string& section) const;

  // Adds the section at the end when it is missing.
  void AddSection(const std::string& section);
  // Stores the value (trimmed); a new section is appended after the others,
  // a new key after the section's keys.
  void Set(const std::string& section, const std::string& key, const std::string& value);
  // Both return whether something was removed.
  bool RemoveSection(const std::string& section);
  bool RemoveKey(const std::string& section, const std::string& key);
  void Clear() { sections_.clear(); }

 private:
  struct Section {
    std::string name;
    Keys keys;
  };
  Section* Find(const std::string& normal_name);
  const Section* Find(const std::string& normal_name) const;

  std::vector<Section> sections_;
};

// Reads path into *ini (replacing what it held); *ini is left unchanged on
// failure. See the header's comment for the statuses.
Status ReadIniFile(const std::string& path, IniFile* ini);

}  // namespace ini
}  // namespace utils

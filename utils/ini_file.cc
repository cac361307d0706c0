// INI structure, bounded reader and pretty writer.
#include "utils/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/unique_fd.h"

namespace utils {
namespace ini {

namespace {

bool IsIniSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Position of the first "=" not written as "\=", or npos.
size_t FindSeparator(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '=' && (i == 0 || line[i - 1] != '\\')) return i;
  }
  return std::string::npos;
}

std::string UnescapeKey(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '\\' && i + 1 < key.size() && key[i + 1] == '=') {
      out += '=';
      ++i;
    } else {
      out += key[i];
    }
  }
  return out;
}

std::string EscapeKey(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '=') out += '\\';
    out += c;
  }
  return out;
}

Status TooLarge(const std::string& what) {
  return Status::FromErrnoExcepshun(-EFBIG, what);
}

}  // namespace

std::string TrimIni(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsIniSpace(text[begin])) ++begin;
  while (end > begin && IsIniSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string NormalName(const std::string& name) {
  std::string out = TrimIni(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

IniFile::Section* IniFile::Find(const std::string& normal_name) {
  for (auto& s : sections_) {
    if (s.name == normal_name) return &s;
  }
  return nullptr;
}

const IniFile::Section* IniFile::Find(const std::string& normal_name) const {
  for (const auto& s : sections_) {
    if (s.name == normal_name) return &s;
  }
  return nullptr;
}

Status IniFile::Parse(const std::string& text) {
  if (text.size() > kMaxIniFileBytes) {
    return TooLarge("INI text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                    std::to_string(kMaxIniFileBytes));
  }
  IniFile parsed;
  Section* current = nullptr;
  size_t start = 0;
  size_t line_number = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++line_number;
    if (end - start > kMaxIniLineBytes) {
      return TooLarge("INI line " + std::to_string(line_number) + " exceeds the limit of " +
                      std::to_string(kMaxIniLineBytes) + " bytes");
    }
    const std::string line = TrimIni(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.rfind(']');
      if (close == std::string::npos || close == 0) continue;
      const std::string name = NormalName(line.substr(1, close - 1));
      parsed.AddSection(name);
      current = parsed.Find(name);
      continue;
    }
    const size_t eq = FindSeparator(line);
    if (eq == std::string::npos || current == nullptr) continue;
    const std::string key = NormalName(UnescapeKey(line.substr(0, eq)));
    const std::string value = TrimIni(line.substr(eq + 1));
    bool found = false;
    for (auto& kv : current->keys) {
      if (kv.first == key) {
        kv.second = value;
        found = true;
        break;
      }
    }
    if (!found) current->keys.emplace_back(key, value);
  }
  *this = std::move(parsed);
  return Status::OK();
}

std::string IniFile::Generate() const {
  std::string out;
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += "[" + sections_[i].name + "]";
    const Keys& keys = sections_[i].keys;
    if (!keys.empty()) out += "\n";
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k > 0) out += "\n";
      out += EscapeKey(keys[k].first) + " = " + TrimIni(keys[k].second);
    }
  }
  return out;
}

std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

bool IniFile::HasSection(const std::string& section) const {
  return Find(NormalName(section)) != nullptr;
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
  const Section* s = Find(NormalName(section));
  if (s == nullptr) return false;
  const std::string k = NormalName(key);
  for (const auto& kv : s->keys) {
    if (kv.first == k) return true;
  }
  return false;
}

std::string IniFile::Get(const std::string& section, const std::string& key) const {
  const Section* s = Find(NormalName(section));
  if (s == nullptr) return "";
  const std::string k = NormalName(key);
  for (const auto& kv : s->keys) {
    if (kv.first == k) return kv.second;
  }
  return "";
}

IniFile::Keys IniFile::GetKeys(const std::string& section) const {
  const Section* s = Find(NormalName(section));
  return s == nullptr ? Keys() : s->keys;
}

void IniFile::AddSection(const std::string& section) {
  const std::string name = NormalName(section);
  if (Find(name) == nullptr) sections_.push_back(Section{name, {}});
}

void IniFile::Set(const std::string& section, const std::string& key, const std::string& value) {
  const std::string name = NormalName(section);
  AddSection(name);
  Section* s = Find(name);
  const std::string k = NormalName(key);
  const std::string v = TrimIni(value);
  for (auto& kv : s->keys) {
    if (kv.first == k) {
      kv.second = v;
      return;
    }
  }
  s->keys.emplace_back(k, v);
}

bool IniFile::RemoveSection(const std::string& section) {
  const std::string name = NormalName(section);
  for (auto it = sections_.begin(); it != sections_.end(); ++it) {
    if (it->name == name) {
      sections_.erase(it);
      return true;
    }
  }
  return false;
}

bool IniFile::RemoveKey(const std::string& section, const std::string& key) {
  Section* s = Find(NormalName(section));
  if (s == nullptr) return false;
  const std::string k = NormalName(key);
  for (auto it = s->keys.begin(); it != s->keys.end(); ++it) {
    if (it->first == k) {
      s->keys.erase(it);
      return true;
    }
  }
  return false;
}

Status ReadIniFile(const std::string& path, IniFile* ini) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno != 0 ? errno : EIO;
    return Status::FromErrnoExcepshun(-err, "Cannot open INI file " + path);
  }
  const UniqueFd closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno != 0 ? errno : EIO;
    return Status::FromErrnoExcepshun(-err, "Cannot stat INI file " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    return Status::FromErrnoExcepshun(-EINVAL, "INI file " + path + " is not a regular file");
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno != 0 ? errno : EIO;
      return Status::FromErrnoExcepshun(-err, "Cannot read INI file " + path);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxIniFileBytes) {
      return TooLarge("INI file " + path + " exceeds the limit of " +
                      std::to_string(kMaxIniFileBytes) + " bytes");
    }
  }
  IniFile parsed;
  Status s = parsed.Parse(text);
  if (!s.ok()) return Status::FromErrnoExcepshun(s.GetErrnoCode(), s.Message() + ": " + path);
  *ini = std::move(parsed);
  return Status::OK();
}

}  // namespace ini
}  // namespace utils

#include "utils/json_util.h"

// Boost.PropertyTree's parser pulls in boost/bind.hpp; keep its old placeholders
// quiet.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS

#include <exception>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>

#include "utils/log.h"
#include "utils/stringutils.h"

namespace utils {

namespace pt = boost::property_tree;

namespace {

const char kUpperHex[] = "0123456789ABCDEF";

// Escapes '"', '\\' and control bytes below 0x20; with escape_slash also "/".
std::string Escape(const std::string& s, bool escape_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/':
        if (escape_slash) {
          out += "\\/";
        } else {
          out += '/';
        }
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kUpperHex[c >> 4];
          out += kUpperHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Refuses, before the recursive reader sees it, a text longer than
// kMaxJsonTextBytes or nesting arrays and objects deeper than kMaxJsonDepth
// (brackets inside string literals do not count).
void CheckBounds(const std::string& text) {
  if (text.size() > kMaxJsonTextBytes) {
    throw std::length_error("JSON text of " + std::to_string(text.size()) +
                            " bytes exceeds the limit of " + std::to_string(kMaxJsonTextBytes));
  }
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw std::length_error("JSON text nested deeper than " + std::to_string(kMaxJsonDepth));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

void ReadTree(const std::string& text, pt::ptree* tree) {
  CheckBounds(text);
  std::istringstream in(text);
  pt::read_json(in, *tree);
}

std::string WriteTree(const pt::ptree& tree) {
  std::ostringstream out;
  pt::write_json(out, tree, true);
  return out.str();
}

bool IsNonEmptyLeaf(const pt::ptree& node) { return node.empty() && !node.data().empty(); }

}  // namespace

std::string QuoteString(const std::string& s) { return "\"" + Escape(s, false) + "\""; }

std::string EscapeString(const std::string& s) { return Escape(s, true); }

std::string GetJSONField(const std::string& key, const std::string& value) {
  return "\"" + key + "\": " + value;
}

std::string GetJSONArray(const std::vector<std::string>& items) {
  return "[ " + Join(items, ", ") + " ]";
}

std::string GetJSONDict(const std::vector<std::string>& fields) {
  return "{ " + Join(fields, ", ") + " }";
}

std::string GetJSONDictWithNewlines(const std::vector<std::string>& fields) {
  return "{ " + Join(fields, ",\n") + " }";
}

std::string GetJSONStringArray(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& item : items) quoted.push_back(QuoteString(item));
  return GetJSONArray(quoted);
}

std::string GetJSONStringArray(const std::set<std::string>& items) {
  return GetJSONStringArray(std::vector<std::string>(items.begin(), items.end()));
}

std::string GetJSONDictFromKeyValuePairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> fields;
  fields.reserve(pairs.size());
  for (const auto& kv : pairs) {
    fields.push_back(QuoteString(kv.first) + ": " + QuoteString(kv.second));
  }
  return GetJSONDict(fields);
}

int ParseJSONStringArray(const std::string& text, std::vector<std::string>* out) {
  try {
    pt::ptree tree;
    ReadTree(text, &tree);
    for (const auto& child : tree) out->push_back(child.second.data());
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Caught exception " << e.what();
    return -1;
  }
  return 0;
}

int UnescapeJSONString(const std::string& text, std::string* out) {
  pt::ptree tree;
  try {
    ReadTree("[" + text + "]", &tree);
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Caught exception " << e.what();
    return -1;
  }
  if (tree.size() != 1 || !tree.front().second.empty()) {
    CLOG(ERROR) << "Wrong input string: " << text;
    return -1;
  }
  *out = tree.front().second.data();
  return 0;
}

namespace {

int ParseStringDict(const std::string& text, std::map<std::string, std::string>* out, bool log) {
  try {
    pt::ptree tree;
    ReadTree(text, &tree);
    for (const auto& child : tree) {
      if (IsNonEmptyLeaf(child.second)) {
        out->emplace(child.first, child.second.data());
      } else {
        (*out)[child.first] = WriteTree(child.second);
      }
    }
  } catch (const std::exception& e) {
    if (log) CLOG(ERROR) << "Caught exception " << e.what();
    return -1;
  }
  return 0;
}

}  // namespace

int ParseJSONStringDict(const std::string& text, std::map<std::string, std::string>* out) {
  return ParseStringDict(text, out, true);
}

int TryParseJSONStringDict(const std::string& text, std::map<std::string, std::string>* out) {
  return ParseStringDict(text, out, false);
}

int ParseJSONStringDictArray(const std::string& text,
                             std::vector<std::map<std::string, std::string>>* out) {
  try {
    pt::ptree tree;
    ReadTree(text, &tree);
    for (const auto& element : tree) {
      std::map<std::string, std::string> m;
      for (const auto& child : element.second) {
        if (IsNonEmptyLeaf(child.second)) {
          m[child.first] = child.second.data();
        } else {
          m[child.first] = WriteTree(child.second);
        }
      }
      out->push_back(std::move(m));
    }
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Caught exception " << e.what();
    return -1;
  }
  return 0;
}

int ParseJSONStringDict(const std::string& text,
                        std::map<std::string, std::vector<uint64_t>>* out) {
  try {
    pt::ptree tree;
    ReadTree(text, &tree);
    for (const auto& member : tree) {
      if (member.second.empty()) continue;
      std::vector<uint64_t>& values = (*out)[member.first];
      for (const auto& child : member.second) {
        uint64_t v = 0;
        if (ToUInt64(child.second.data(), &v)) values.push_back(v);
      }
    }
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Caught exception " << e.what();
    return -1;
  }
  return 0;
}

JsonObject::JsonObject(const std::string& text) : text_(text) { ReadTree(text_, &tree_); }

void JsonObject::Parse(std::map<std::string, std::string>* out) const {
  for (const auto& child : tree_) out->emplace(child.first, child.second.data());
}

}  // namespace utils

// Path helpers of utils::filesystem and utils::IsSubpath.
#include <libgen.h>

#include <cerrno>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "utils/filesystem.h"

namespace utils {
namespace filesystem {

std::string NormalizePath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && i > 0 && path[i - 1] == '/') continue;
    out.push_back(path[i]);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string JoinPaths(const std::string& first, const std::string& second) {
  return NormalizePath(first + "/" + second);
}

std::string getFullPath(const std::string& first, const std::string& second) {
  return first + "/" + second;
}

std::string GetDirName(const std::string& path) {
  // dirname may modify its argument and may return a static text: work on a
  // private, NUL-terminated copy and copy the answer out at once.
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  return std::string(::dirname(copy.data()));
}

std::string StripTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

std::string GetFileName(const std::string& path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  // <libgen.h> maps basename to the XPG form.
  return std::string(basename(copy.data()));
}

int RealPath(const std::string& path, std::string* resolved, PosixPtr posix) {
  constexpr size_t kRealPathBufferSize = 4097;  // PATH_MAX and its terminator
  std::vector<char> buffer(kRealPathBufferSize, '\0');
  if (posix->realpath(path.c_str(), buffer.data()) == nullptr) {
    return errno != 0 ? -errno : -EIO;
  }
  resolved->assign(buffer.data());
  return 0;
}
int RealPath(const std::string& path, std::string* resolved) {
  return RealPath(path, resolved, ::filesystem::DefaultPosix());
}

}  // namespace filesystem

namespace {

// The path elements as Boost.Filesystem (version 3) decomposes them, without
// a final "." (the element a trailing separator yields).
std::vector<std::string> PathElements(const std::string& text) {
  std::vector<std::string> elements;
  const boost::filesystem::path path(text);
  for (const boost::filesystem::path& element : path) elements.push_back(element.string());
  if (!elements.empty() && elements.back() == ".") elements.pop_back();
  return elements;
}

}  // namespace

bool IsSubpath(const std::string& path, const std::string& base) {
  const std::vector<std::string> path_elements = PathElements(path);
  const std::vector<std::string> base_elements = PathElements(base);
  if (base_elements.size() > path_elements.size()) return false;
  for (size_t i = 0; i < base_elements.size(); ++i) {
    if (base_elements[i] != path_elements[i]) return false;
  }
  return true;
}

}  // namespace utils

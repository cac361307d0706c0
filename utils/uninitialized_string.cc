#include "utils/uninitialized_string.h"

namespace utils {

#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
namespace {

// std::string::_M_set_length, reached through an explicit instantiation
// (which ignores access), so that a string can be sized after its bytes were
// written in place.
struct StringSetLength {
  using type = void (std::string::*)(std::string::size_type);
  friend type Get(StringSetLength);
};
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type Get(Tag) { return Member; }
};
template struct Expose<StringSetLength, &std::string::_M_set_length>;

}  // namespace

char* UninitializedString(std::string* s, size_t n) {
  s->clear();
  s->reserve(n);
  return &(*s)[0];
}

void SetStringLength(std::string* s, size_t n) { (s->*Get(StringSetLength()))(n); }
#else
char* UninitializedString(std::string* s, size_t n) {
  s->resize(n);
  return &(*s)[0];
}

void SetStringLength(std::string* s, size_t n) { s->resize(n); }
#endif

}  // namespace utils

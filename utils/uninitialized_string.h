// Filling a std::string in place without zero-filling it first.
//
// UninitializedString(s, n) empties s and makes room for n bytes at its
// start, returning where they go; the caller writes at most n bytes there and
// then calls SetStringLength(s, k) with the k <= n bytes it wrote, which
// become the string. Until then s is empty and its room must not be read. On
// libstdc++ with the C++11 string the room is the string's reserved capacity
// and nothing is written to it; elsewhere the string is resized (zero-filled)
// as usual.
#pragma once

#include <cstddef>
#include <string>

namespace utils {

char* UninitializedString(std::string* s, size_t n);
void SetStringLength(std::string* s, size_t n);

}  // namespace utils

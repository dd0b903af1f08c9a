#pragma once
// 64-bit FNV-1a: a small, stable hash for names made from bytes (a stored
// file's name from its contents, an id from a connector's name) that must
// come out the same in every process and every version.

#include <cstdint>
#include <string_view>

namespace rt {

constexpr std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;  // the offset basis
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;  // the prime
  }
  return h;
}

}  // namespace rt

/*
 * Hex turns each pair of hexadecimal digits into one byte; ToHex writes bytes back as lowercase
 * hex pairs.
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> Hex(const std::string& s) {
  std::vector<std::uint8_t> out;
  /* A trailing odd digit is ignored, and std::stoi throws on a pair it cannot parse. */
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
inline std::string ToHex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const std::vector<std::uint8_t>& v) { return ToHex(v.data(), v.size()); }

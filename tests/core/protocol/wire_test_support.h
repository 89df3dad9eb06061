#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol/frame.h"

namespace orvix::protocol::testing {

inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A valid domain name of `total` characters: labels of 63 characters joined
// by dots.
inline std::string labels(size_t total) {
  std::string s;
  while (s.size() < total) {
    if (!s.empty()) s += '.';
    s += std::string(std::min<size_t>(63, total - s.size()), 'a');
  }
  if (s.back() == '.') s.back() = 'b';
  return s;
}

// A carrier over a fixed byte string that hands out at most `chunk` bytes per
// read, and counts how much was read.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  size_t Read(std::span<uint8_t> buffer, Error& err) override {
    if (pos_ == data_.size()) {
      err = ErrEOF;
      return 0;
    }
    const size_t n = std::min({buffer.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.begin() + static_cast<long>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace orvix::protocol::testing

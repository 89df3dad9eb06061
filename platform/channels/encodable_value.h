#pragma once

// The values that cross a method channel. One EncodableValue holds exactly one
// of the kinds the standard codec knows; lists and maps nest. Maps are ordered
// by key (see operator<), so their encoding is deterministic: string keys sort
// in ascending byte order.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tolvan::channels {

class EncodableValue;

// A total order: first by kind, then by value. Doubles compare by their IEEE
// total order, so even NaN keys are ordered. (A named comparator, not
// operator<, which would drag in std::variant's recursive operator<=>.)
struct EncodableValueLess {
  bool operator()(const EncodableValue& a, const EncodableValue& b) const;
};

using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue, EncodableValueLess>;
using ByteList = std::vector<uint8_t>;
using Int32List = std::vector<int32_t>;
using Int64List = std::vector<int64_t>;
using DoubleList = std::vector<double>;

using EncodableVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, ByteList, Int32List,
                 Int64List, DoubleList, EncodableList, EncodableMap>;

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  using EncodableVariant::operator=;

  EncodableValue() = default;
  // Without these a string literal would become a bool.
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}
  EncodableValue& operator=(const char* text) {
    EncodableVariant::operator=(std::string(text));
    return *this;
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  // The held value, or nullptr when the value is of another kind.
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(this);
  }

  // An integer of either width; nullptr-free convenience for callers that accept both.
  bool isInteger() const { return is<int32_t>() || is<int64_t>(); }
  int64_t longValue() const {
    return is<int32_t>() ? std::get<int32_t>(*this) : std::get<int64_t>(*this);
  }

  friend bool operator==(const EncodableValue& a, const EncodableValue& b) {
    return static_cast<const EncodableVariant&>(a) == static_cast<const EncodableVariant&>(b);
  }
};

}  // namespace tolvan::channels

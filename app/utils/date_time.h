// A point in time with the UTC-or-local flag that backend dates carry.
//
// Backend times come as ISO-8601 texts with or without a zone: one with a zone
// is held as UTC, one without as local wall-clock time, and readers convert
// between the two on purpose. The instant is kept in microseconds so that a
// time written back reads as the same value.

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::models {

class DateTime {
 public:
  using Micros = std::chrono::microseconds;

  DateTime() = default;
  DateTime(Micros sinceEpoch, bool isUtc) : sinceEpoch_(sinceEpoch), isUtc_(isUtc) {}

  // ISO-8601 date-time: date, optional time after "T" or a blank, optional
  // fraction and zone ("Z", "+hh", "+hh:mm", "+hhmm"). A text with a zone
  // gives a UTC time, one without a local time. None when unparsable.
  static std::optional<DateTime> parse(std::string_view text);
  static DateTime now();  // local
  static DateTime fromUtc(int year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0);
  static DateTime fromLocal(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0);

  Micros sinceEpoch() const { return sinceEpoch_; }
  bool isUtc() const { return isUtc_; }
  DateTime toUtc() const { return {sinceEpoch_, true}; }
  DateTime toLocal() const { return {sinceEpoch_, false}; }

  // Calendar year of this time in its own zone.
  int year() const;

  // yyyy-MM-ddTHH:mm:ss.mmm, microseconds when not zero, "Z" for UTC.
  std::string toIso8601() const;

  // The same instant (the zone flag is not compared, like DateTime ==).
  bool operator==(const DateTime& other) const { return sinceEpoch_ == other.sinceEpoch_; }
  auto operator<=>(const DateTime& other) const { return sinceEpoch_ <=> other.sinceEpoch_; }
  DateTime operator+(Micros d) const { return {sinceEpoch_ + d, isUtc_}; }
  Micros operator-(const DateTime& other) const { return sinceEpoch_ - other.sinceEpoch_; }

 private:
  Micros sinceEpoch_{0};
  bool isUtc_ = false;
};

}  // namespace tolvan::models

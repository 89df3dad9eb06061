/*
 * Reads and writes RFC 3339 times as UTC nanoseconds since 1970. Parsing checks the fixed-width
 * part by position, then takes the optional fraction and the zone, and demands that nothing
 * follows. The calendar is checked after the syntax, and the offset is subtracted last. Formatting
 * writes UTC with nine fraction digits, a form the parser accepts.
 */
#include "common/profile/signed_profile.h"

#include <cstdint>
#include <cstdio>

namespace orvix::protocol {
namespace {

using namespace std::chrono;

// Needs exactly n digits, with no sign or space. On failure out may hold a partial number.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  const Error bad = Error::New("time \"" + std::string(s) + "\" is not RFC 3339");
  int year, month, day, hour, minute, second;
  // The size test must precede the direct indexing. 20 is the shortest full form, as in
  // "2026-12-15T04:00:00Z", so s[19] exists below as well.
  if (!digitsAt(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day) || s[10] != 'T' || !digitsAt(s, 11, 2, hour) ||
      s[13] != ':' || !digitsAt(s, 14, 2, minute) || s[16] != ':' || !digitsAt(s, 17, 2, second)) {
    return bad;
  }
  size_t pos = 19;
  int64_t fraction = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits scale
    // is 0 and further ones are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad;
  }
  int offsetMinutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    offsetMinutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days such as 30 February. Second 60 is refused too, so leap seconds do not parse.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad;
  // Beyond what 64-bit nanoseconds hold: far past or far future.
  if (year < 1679) return Time::min();
  if (year > 2261) return Time::max();
  // Local time minus offset is UTC: 04:00 at +01:00 becomes 03:00. The year limits above leave
  // room for an offset of up to 23:59 before the conversion to nanoseconds could overflow.
  const auto seconds = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) +
                       std::chrono::seconds(second) - minutes(offsetMinutes);
  return Time(duration_cast<nanoseconds>(seconds) + nanoseconds(fraction));
}

std::string FormatRFC3339(Time time) {
  // floor, not truncation, keeps the time of day non-negative before 1970: one nanosecond before
  // the epoch is 23:59:59.999999999 on 31 December 1969.
  const auto days = floor<std::chrono::days>(time);
  const year_month_day date(days);
  const hh_mm_ss clock(floor<nanoseconds>(time - days));
  char text[64];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%09ldZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
      static_cast<long>(clock.seconds().count()), static_cast<long>(clock.subseconds().count()));
  return text;
}

}  // namespace orvix::protocol

/*
 * Converts between ISO-8601 text, calendar fields and microseconds since the Unix epoch. Parsing
 * fills a Fields value, then takes utcMicros when the text named a zone and localMicros when it
 * did not. breakDown goes the other way for year() and toIso8601(). Local conversions go through
 * the C library, so their results depend on the time zone of the process.
 */
#include "app/utils/date_time.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace tolvan::models {

namespace {

using namespace std::chrono;

// The zero time fields let a text with a date alone read as midnight.
struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
};

// Reads exactly count digits and moves pos past them. On failure pos and out keep their values,
// because both are written only after the last digit has passed.
bool digits(std::string_view s, size_t& pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool isDigit(std::string_view s, size_t pos) {
  return pos < s.size() && s[pos] >= '0' && s[pos] <= '9';
}

// Starting from the first of the month keeps the base date valid whatever the day is: April 31
// becomes April 1 plus 30 days, which is May 1, and month 14 of 2023 becomes February 2024.
std::int64_t utcMicros(const Fields& f) {
  // Months and days are added as offsets so that out-of-range values roll
  // over rather than fail.
  const auto ym = year_month{year{f.year}, month{1}} + months{f.month - 1};
  const sys_days monthStart = ym / day{1};
  const auto total = monthStart + std::chrono::days{f.day - 1};
  return duration_cast<microseconds>(total.time_since_epoch()).count() +
         ((static_cast<std::int64_t>(f.hour) * 60 + f.minute) * 60 + f.second) * 1000000LL +
         f.micros;
}

std::optional<std::int64_t> localMicros(const Fields& f) {
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // A negative value makes mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  // The value -1 is also a real time, one second before the epoch, so only a set errno marks a
  // failure; that is why errno is cleared before the call.
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000000LL + f.micros;
}

// Rounds down, where the plain division rounds toward zero. For -1 and 1000000 it gives -1 instead
// of 0, so the remainder taken from it is 999999 and not negative.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<DateTime> DateTime::parse(std::string_view s) {
  size_t pos = 0;
  Fields f;
  int sign = 1;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    sign = s[pos] == '-' ? -1 : 1;
    ++pos;
  }
  // Years of four to six digits.
  size_t yearDigits = 0;
  while (isDigit(s, pos + yearDigits) && yearDigits < 7) ++yearDigits;
  if (yearDigits < 4 || yearDigits > 6) return std::nullopt;
  if (!digits(s, pos, yearDigits, f.year)) return std::nullopt;
  f.year *= sign;
  const bool dashed = pos < s.size() && s[pos] == '-';
  if (dashed) ++pos;
  if (!digits(s, pos, 2, f.month)) return std::nullopt;
  if (dashed) {
    if (pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
  }
  if (!digits(s, pos, 2, f.day)) return std::nullopt;
  bool utc = false;
  int offsetMinutes = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, f.hour)) return std::nullopt;
    auto optionalColon = [&] {
      if (pos < s.size() && s[pos] == ':') ++pos;
    };
    if (isDigit(s, pos) || (pos < s.size() && s[pos] == ':')) {
      optionalColon();
      if (!digits(s, pos, 2, f.minute)) return std::nullopt;
      if (isDigit(s, pos) || (pos < s.size() && s[pos] == ':')) {
        optionalColon();
        if (!digits(s, pos, 2, f.second)) return std::nullopt;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
          ++pos;
          if (!isDigit(s, pos)) return std::nullopt;
          // The first fraction digit is worth 100000 microseconds and each further one a tenth of
          // that, so ".25" adds 200000 and 50000. After six digits scale is 0, and the remaining
          // digits are consumed without effect.
          std::int64_t scale = 100000;
          while (isDigit(s, pos)) {
            if (scale > 0) f.micros += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
          }
        }
      }
    }
    if (pos < s.size() && s[pos] == ' ') ++pos;
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        utc = true;
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const int zoneSign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int hours = 0, minutes = 0;
        if (!digits(s, pos, 2, hours)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (isDigit(s, pos) && !digits(s, pos, 2, minutes)) return std::nullopt;
        utc = true;
        offsetMinutes = zoneSign * (hours * 60 + minutes);
      } else {
        return std::nullopt;
      }
    }
    // Leftover characters reject the whole text, so a valid date followed by something else does
    // not parse.
    if (pos != s.size()) return std::nullopt;
  }
  // The calendar types hold years up to 32767; a wider year is no date here.
  if (f.year < -30000 || f.year > 30000) return std::nullopt;
  // The day is checked against 31 and not against the month's length, so 2024-02-30 passes and
  // rolls over to March 1. Hour 24 passes too and rolls into the next day.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 24 || f.minute > 59 ||
      f.second > 59) {
    return std::nullopt;
  }
  if (utc) {
    // The fields are wall-clock time in the named zone, so the offset is subtracted to reach UTC:
    // 12:00+05:30 has an offset of 330 minutes and becomes 06:30.
    return DateTime(Micros(utcMicros(f) - offsetMinutes * 60LL * 1000000LL), true);
  }
  auto local = localMicros(f);
  if (!local) return std::nullopt;
  return DateTime(Micros(*local), false);
}

DateTime DateTime::now() {
  // The false flag does not shift the instant; it only makes year() and toIso8601() show it in
  // local time.
  return {duration_cast<Micros>(system_clock::now().time_since_epoch()), false};
}

DateTime DateTime::fromUtc(int y, int mo, int d, int h, int mi, int s) {
  return {Micros(utcMicros({y, mo, d, h, mi, s, 0})), true};
}

DateTime DateTime::fromLocal(int y, int mo, int d, int h, int mi, int s) {
  // A time that mktime cannot represent becomes the epoch.
  return {Micros(localMicros({y, mo, d, h, mi, s, 0}).value_or(0)), false};
}

namespace {

struct Broken {
  int year, month, day, hour, minute, second;
  std::int64_t micros;
};

// Rounding down at both steps keeps times before 1970 right. In UTC, -1 microsecond gives second
// -1 with 999999 micros, then day -1 with 86399 seconds left, which is 1969-12-31 23:59:59.999999.
// When localtime_r fails, a local time is broken down as UTC.
Broken breakDown(std::int64_t sinceEpoch, bool utc) {
  const std::int64_t seconds = floorDiv(sinceEpoch, 1000000);
  const std::int64_t micros = sinceEpoch - seconds * 1000000;
  if (!utc) {
    std::tm tm{};
    const auto t = static_cast<std::time_t>(seconds);
    if (localtime_r(&t, &tm) != nullptr) {
      return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
              tm.tm_min,         tm.tm_sec,     micros};
    }
  }
  const std::int64_t days = floorDiv(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(rest / 3600),
          static_cast<int>(rest / 60 % 60),
          static_cast<int>(rest % 60),
          micros};
}

}  // namespace

int DateTime::year() const {
  return breakDown(sinceEpoch_.count(), isUtc_).year;
}

std::string DateTime::toIso8601() const {
  const Broken b = breakDown(sinceEpoch_.count(), isUtc_);
  char yearText[16];
  // Years outside 0 to 9999 get a sign and six digits, a width that parse() accepts: -44 is
  // written as -000044.
  if (b.year >= 0 && b.year <= 9999) {
    std::snprintf(yearText, sizeof yearText, "%04d", b.year);
  } else {
    std::snprintf(yearText, sizeof yearText, "%c%06d", b.year < 0 ? '-' : '+',
                  b.year < 0 ? -b.year : b.year);
  }
  char out[64];
  const int ms = static_cast<int>(b.micros / 1000);
  const int us = static_cast<int>(b.micros % 1000);
  // Milliseconds are written even when zero, the next three digits only when needed: 1500
  // microseconds give ".001500", 1000 give ".001".
  if (us != 0) {
    std::snprintf(out, sizeof out, "%s-%02d-%02dT%02d:%02d:%02d.%03d%03d%s", yearText, b.month,
                  b.day, b.hour, b.minute, b.second, ms, us, isUtc_ ? "Z" : "");
  } else {
    std::snprintf(out, sizeof out, "%s-%02d-%02dT%02d:%02d:%02d.%03d%s", yearText, b.month, b.day,
                  b.hour, b.minute, b.second, ms, isUtc_ ? "Z" : "");
  }
  return out;
}

}  // namespace tolvan::models

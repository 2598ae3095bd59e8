#include "util/time.hpp"

#include "util/json_text.hpp"

namespace larkspur::util {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of the proleptic Gregorian date y-m-d (Howard Hinnant's
// days_from_civil). REQUIRES: 1 <= m <= 12, 1 <= d <= days in that month.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);                 // [0, 399]
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil (Howard Hinnant's civil_from_days).
constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                       // [0, 11]
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;               // [1, 31]
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;                  // [1, 12]
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at text[pos], advancing pos. False when any is not a digit.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t n, unsigned& out) {
  if (text.size() - pos < n) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

void put_digits(char* p, unsigned v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// Accepted form: YYYY-MM-DD, then 'T', 't' or a space, then HH:MM:SS, an optional fraction of
// one or more digits (only the first nine count; the rest are truncated), then 'Z', 'z' or a
// +hh:mm / -hh:mm offset. Years 0000-9999. A seconds value of 60 (a leap second) is accepted
// and counts as the first second of the following minute, so 23:59:60Z equals 00:00:00Z of the
// next day.
ParsedTimestamp parse_timestamp(std::string_view text) {
  constexpr ParsedTimestamp kInvalid{TimestampParse::Invalid, 0};
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, day)) {
    return kInvalid;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return kInvalid;
  }
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, second)) {
    return kInvalid;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return kInvalid;
  }

  std::int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) frac = frac * 10 + (text[pos] - '0');
      ++pos;
    }
    const std::size_t n = pos - start;
    if (n == 0) return kInvalid;
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (pos >= text.size()) return kInvalid;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    unsigned oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, om) || oh > 23 || om > 59) {
      return kInvalid;
    }
    offset_seconds = static_cast<std::int64_t>(oh * 3600 + om * 60);
    if (zone == '-') offset_seconds = -offset_seconds;
  } else if (zone != 'Z' && zone != 'z') {
    return kInvalid;
  }
  if (pos != text.size()) return kInvalid;

  // Years 0000-9999 keep `seconds` far inside the int64 range; only the scaling to nanoseconds
  // can overflow.
  std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 +
                         minute * 60 + second - offset_seconds;
  if (seconds < 0 && frac > 0) {  // keep both parts negative so the sum can reach INT64_MIN
    seconds += 1;
    frac -= kNanosPerSecond;
  }
  std::int64_t nanos;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos) ||
      __builtin_add_overflow(nanos, frac, &nanos)) {
    return {TimestampParse::OutOfRange, 0};
  }
  return {TimestampParse::Ok, nanos};
}

void append_timestamp(std::string& out, std::int64_t nanos) {
  std::int64_t secs = nanos / kNanosPerSecond;
  std::int64_t sub = nanos % kNanosPerSecond;
  if (sub < 0) {
    sub += kNanosPerSecond;
    secs -= 1;
  }
  std::int64_t days = secs / kSecondsPerDay;
  std::int64_t sod = secs % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  // The int64 nanosecond range spans years 1677-2262, so the year always has four digits.
  char buf[30];
  put_digits(buf, static_cast<unsigned>(date.year), 4);
  buf[4] = '-';
  put_digits(buf + 5, date.month, 2);
  buf[7] = '-';
  put_digits(buf + 8, date.day, 2);
  buf[10] = 'T';
  put_digits(buf + 11, static_cast<unsigned>(sod / 3600), 2);
  buf[13] = ':';
  put_digits(buf + 14, static_cast<unsigned>(sod / 60 % 60), 2);
  buf[16] = ':';
  put_digits(buf + 17, static_cast<unsigned>(sod % 60), 2);
  buf[19] = '.';
  put_digits(buf + 20, static_cast<unsigned>(sub), 9);
  buf[29] = 'Z';
  out.append(buf, sizeof buf);
}

std::string format_timestamp(std::int64_t nanos) {
  std::string out;
  out.reserve(30);
  append_timestamp(out, nanos);
  return out;
}

namespace {

void append_seconds(std::string& out, std::int64_t nanos, bool trim) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(nanos);
  if (nanos < 0) {
    out.push_back('-');
    magnitude = 0 - magnitude;
  }
  append_uint(out, magnitude / 1000000000u);
  std::uint64_t frac = magnitude % 1000000000u;
  if (frac != 0 || !trim) {
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 9;
    while (trim && len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(len));
  }
  out.push_back('s');
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  std::string out;
  append_seconds(out, d.count(), true);
  return out;
}

std::string instant_text(std::chrono::steady_clock::time_point t) {
  std::string out = "Instant(";
  append_seconds(out, std::chrono::nanoseconds(t.time_since_epoch()).count(), false);
  out.push_back(')');
  return out;
}

}  // namespace larkspur::util

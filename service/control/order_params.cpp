/*
 * Turns the query string of an order list request into OrderListParams, or into a reason for
 * refusing it. ParseOrderParams splits the query at '&', decodes each name and value and passes
 * them to TakeParam, which checks the value and stores it; times go through ParseTimeParam and
 * cursors through ParseOrderCursor, the inverse of OrderCursorText. The first refusal stops the
 * parsing with *params possibly half filled, so its content counts only when true comes back.
 * Nothing is kept between calls.
 */
#include "service/control/order_params.h"

#include <set>
#include <vector>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool AllDigits(std::string_view text) {
  // Eighteen digits always fit in 64 signed bits, so the std::stoll calls made after this check
  // cannot overflow.
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The number of the digits of text from at, count of them; -1 when they are not digits.
int Digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size() || !AllDigits(text.substr(at, count))) return -1;
  return std::stoi(std::string(text.substr(at, count)));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // The year is counted from March, which puts 29 February at its end, so January and February
  // belong to the year before. 1970-01-01 thus gives year 1969, era 4, yearOfEra 369, dayOfYear
  // 306 and dayOfEra 135080; 4 * 146097 + 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "Z", "+08:00", "-0530" or nothing (UTC): the offset in seconds east.
std::optional<std::int64_t> ZoneOffset(std::string_view zone) {
  if (zone.empty() || zone == "Z" || zone == "z") return 0;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  // Six characters need the colon and five go without: "+08:00" gives 28800, "-0530" gives -19800.
  // A stray colon as in "+08:0" fails in Digits.
  const bool colon = zone.size() == 6 && zone[3] == ':';
  if (!colon && zone.size() != 5) return std::nullopt;
  const int hours = Digits(zone, 1, 2);
  const int minutes = Digits(zone, colon ? 4 : 3, 2);
  if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return std::nullopt;
  const std::int64_t offset = hours * 3600 + minutes * 60;
  return zone[0] == '+' ? offset : -offset;
}

// "hh:mm[:ss[.fff]]" then the zone, from the text after 'T'.
std::optional<std::int64_t> TimeOfDay(std::string_view text) {
  const int hours = Digits(text, 0, 2);
  const int minutes = text.size() > 2 && text[2] == ':' ? Digits(text, 3, 2) : -1;
  if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return std::nullopt;
  std::size_t at = 5;
  int seconds = 0;
  if (text.size() > at && text[at] == ':') {
    seconds = Digits(text, at + 1, 2);
    if (seconds < 0 || seconds > 59) return std::nullopt;
    at += 3;
    if (text.size() > at && (text[at] == '.' || text[at] == ',')) {
      ++at;
      // The fraction needs at least one digit but is dropped: "12:00:01.9" counts as 12:00:01.
      const std::size_t start = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      if (at == start) return std::nullopt;
    }
  }
  const auto offset = ZoneOffset(text.substr(at));
  if (!offset) return std::nullopt;
  // May fall outside the day: "00:30+08:00" gives 1800 - 28800 = -27000, which takes the sum in
  // ParseTimeParam to the day before.
  return hours * 3600 + minutes * 60 + seconds - *offset;
}

bool PlainWord(const std::string& name) {
  if (name.empty() || name.size() > 16) return false;
  for (const char c : name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

bool KnownCommand(const std::string& command) {
  return command == "cspkk" || command == "cwfzc" || command == "cwfpj";
}

// One parameter into *params; the refusal's reason in *why.
bool TakeParam(const std::string& name, const std::string& value, OrderParamSet set,
               OrderListParams* params, std::string* why) {
  journal::OrderFilter& filter = params->filter;
  if (name == "state") {
    if (value != "0" && value != "1" && value != "2") return *why = "state: not 0, 1 or 2", false;
    filter.state = value[0] - '0';
  } else if (name == "command") {
    if (!KnownCommand(value)) return *why = "command: not cspkk, cwfzc or cwfpj", false;
    filter.command = value;
  } else if (name == "since" || name == "until") {
    const auto time = ParseTimeParam(value);
    if (!time) return *why = name + ": not an ISO-8601 time nor seconds since 1970", false;
    (name == "since" ? filter.since : filter.until) = *time;
  } else if (name == "limit" && set == OrderParamSet::kPage) {
    const int limit = AllDigits(value) && value.size() <= 3 ? std::stoi(value) : 0;
    if (limit < 1 || limit > OrderListParams::kMaxLimit) {
      return *why = "limit: not a number from 1 to 500", false;
    }
    params->limit = limit;
  } else if (name == "before" && set == OrderParamSet::kPage) {
    params->before = ParseOrderCursor(value);
    if (!params->before) return *why = "before: not a cursor of this list", false;
  } else {
    return *why = "unknown parameter", false;
  }
  return true;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plus sent as "%2B" is decoded here and stays a plus; only a bare one can become a space.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      decoded += plusIsSpace && text[i] == '+' ? ' ' : text[i];
    }
  }
  return decoded;
}

std::optional<std::int64_t> ParseTimeParam(std::string_view text) {
  // Digits alone are seconds, so "20240102" is a moment in 1970, not a date.
  if (AllDigits(text)) return std::stoll(std::string(text));
  const int year = Digits(text, 0, 4);
  const int month = text.size() > 4 && text[4] == '-' ? Digits(text, 5, 2) : -1;
  const int day = text.size() > 7 && text[7] == '-' ? Digits(text, 8, 2) : -1;
  // The order matters: DaysInMonth indexes a table by month and may be called only once the month
  // is known to be 1 to 12.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
    return std::nullopt;
  }
  const std::int64_t midnight = DaysFromCivil(year, month, day) * 86400;
  if (text.size() == 10) return midnight;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const auto time = TimeOfDay(text.substr(11));
  if (!time) return std::nullopt;
  return midnight + *time;
}

std::string OrderCursorText(const journal::OrderPosition& position) {
  static constexpr char kHex[] = "0123456789abcdef";
  // With created 1700000000 and sn "AB" the cursor is "1700000000.4142"; hex digits keep any byte
  // of sn from needing percent-encoding in a query.
  std::string text = std::to_string(position.created) + ".";
  for (const char c : position.sn) {
    text += kHex[static_cast<unsigned char>(c) >> 4];
    text += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return text;
}

std::optional<journal::OrderPosition> ParseOrderCursor(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || !AllDigits(text.substr(0, dot))) return std::nullopt;
  const std::string_view hex = text.substr(dot + 1);
  if (hex.size() % 2 != 0) return std::nullopt;
  journal::OrderPosition position;
  position.created = std::stoll(std::string(text.substr(0, dot)));
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    position.sn += static_cast<char>(high * 16 + low);
  }
  return position;
}

bool ParseOrderParams(std::string_view query, OrderParamSet set, OrderListParams* params,
                      std::string* why) {
  *params = OrderListParams();
  std::set<std::string> seen;
  std::size_t start = 0;
  // start passes query.size() after the last pair: for "a=1" end is 3 and start becomes 4. An
  // empty query skips the loop and leaves the defaults.
  while (start <= query.size() && !query.empty()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    // A bare plus becomes a space, so a zone written "+08:00" reaches ParseTimeParam as " 08:00"
    // and is refused; it has to be sent as "%2B08:00".
    const std::string name = PercentDecode(pair.substr(0, equals), true);
    const std::string value = equals == std::string_view::npos
                                  ? std::string()
                                  : PercentDecode(pair.substr(equals + 1), true);
    // A refusal repeats a name only when it is a short plain word.
    const std::string shown = PlainWord(name) ? name : "a parameter";
    // Names are compared decoded, so "state" and "st%61te" count as the same.
    if (!seen.insert(name).second) return *why = shown + ": given twice", false;
    if (value.empty()) return *why = shown + ": empty", false;
    if (!TakeParam(name, value, set, params, why)) {
      // This text must match the one TakeParam sets word for word; changing only one of them loses
      // the name in the reason.
      if (*why == "unknown parameter") *why = shown + ": unknown parameter";
      return false;
    }
  }
  return true;
}

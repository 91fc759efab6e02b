// Records of comma-separated text as spreadsheet programs read them: a
// field holding a comma, a double quote, a carriage return or a line feed
// is quoted, its quotes doubled; every record ends with CR LF. Pure
// functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The UTF-8 byte-order mark: spreadsheet programs in Chinese locales read
// the file as UTF-8 only when it begins with it.
inline constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

std::string CsvField(std::string_view text);
// The fields of one record with its line end.
std::string CsvRecord(const std::vector<std::string>& fields);

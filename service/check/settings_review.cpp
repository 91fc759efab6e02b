/*
 * Compares the raw text of the two settings files with the values already read from them and turns
 * each finding into a report line. Two tables, one per file, list the known keys with their kind
 * and a function that shows the value in use. The text only tells whether a key was given, whether
 * it could be taken and on which line. config.toml is parsed by cpptoml, with a separate scan of
 * the text for line numbers, while charge.conf is split into keys here. In both, the known keys
 * are reported first, in table order, and then the keys no table lists.
 */
#include "service/check/settings_review.h"

#include <cpptoml.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/net.h"

namespace {

enum class Kind { Text, Integer, TextList };

// The value of a key as the service uses it.
using ShowConfig = std::string (*)(const ConfigValues&);

// One setting of config.toml. A setting the service reads but that has no entry in kConfigKeys
// would be reported as unknown and not read.
struct ConfigKey {
  const char* table;
  const char* key;
  Kind kind;
  bool secret;
  ShowConfig show;
  // The value in the file, when it is the key's kind, is one the service takes.
  bool (*accepts)(const cpptoml::table& table, const std::string& key);
};

std::string Quoted(const std::string& text) { return fmt::format("\"{}\"", text); }
// What this returns is printed as it stands, so the show function of a secret key has to go
// through here and not through Quoted.
std::string Secret(const std::string& text) { return text.empty() ? "empty" : "set"; }

// For keys without a range: HasKind has already tested the type when this is asked.
bool AnyValue(const cpptoml::table&, const std::string&) { return true; }
// The comparison is made on the full 64-bit number, before any narrowing, so 65537 is refused and
// does not pass as 1.
bool IsPort(const cpptoml::table& table, const std::string& key) {
  const auto port = table.get_as<std::int64_t>(key);
  return port && *port > 0 && *port <= 65535;
}
bool IsIpv4(const cpptoml::table& table, const std::string& key) {
  const auto text = table.get_as<std::string>(key);
  return text && platform::ParseIpv4(*text).has_value();
}
// Zero is accepted, -1 is not.
bool NotNegative(const cpptoml::table& table, const std::string& key) {
  const auto value = table.get_as<std::int64_t>(key);
  return value && *value >= 0;
}

std::string ShowList(const std::vector<std::string>& list) {
  std::string shown = "[";
  // A size above 1 means that an item already follows the bracket, so a comma is due: two items
  // give ["a", "b"], none gives [].
  for (const std::string& item : list) shown += (shown.size() > 1 ? ", " : "") + Quoted(item);
  return shown + "]";
}

// The order here is the order of the report lines. An entry under a new table name also needs that
// name in IsKnownTable.
const ConfigKey kConfigKeys[] = {
    {"config", "ip", Kind::Text, false,
     [](const ConfigValues& v) {
       // 0 stands for no relay, so it is put in words and not shown as an address.
       return v.relayIp == 0 ? std::string("none (no relay)") : platform::FormatIpv4(v.relayIp);
     },
     IsIpv4},
    {"kqserver", "transport", Kind::Integer, false,
     [](const ConfigValues& v) { return std::to_string(v.relayPort); }, IsPort},
    {"chadapter", "cloud_url", Kind::Text, false,
     [](const ConfigValues& v) { return Quoted(v.settings.cloudUrl); }, AnyValue},
    {"chadapter", "ca_file", Kind::Text, false,
     [](const ConfigValues& v) { return Quoted(v.settings.caFile); }, AnyValue},
    {"chadapter", "sdk_access_key", Kind::Text, true,
     [](const ConfigValues& v) { return Secret(v.settings.sdkAccessKey); }, AnyValue},
    {"chadapter", "command_key_prefix", Kind::Text, true,
     [](const ConfigValues& v) { return Secret(v.settings.commandKeyPrefix); }, AnyValue},
    {"chadapter", "http_port", Kind::Integer, false,
     [](const ConfigValues& v) { return std::to_string(v.settings.httpPort); }, IsPort},
    {"chadapter", "runtime_dir", Kind::Text, false,
     [](const ConfigValues& v) {
       // An empty runtime_dir is a valid setting with a meaning of its own, so the report spells
       // out which folder it leads to.
       return v.settings.runtimeDir.empty() ? std::string("\"\" (run/ beside the program)")
                                            : Quoted(v.settings.runtimeDir);
     },
     AnyValue},
    {"chadapter", "odbc_driver", Kind::Text, false,
     [](const ConfigValues& v) { return Quoted(v.settings.odbcDriver); }, AnyValue},
    {"chadapter", "control_allow", Kind::TextList, false,
     [](const ConfigValues& v) { return ShowList(v.settings.controlAllow); }, AnyValue},
    {"chadapter", "reconfirm_minutes", Kind::Integer, false,
     [](const ConfigValues& v) { return std::to_string(v.settings.reconfirmMinutes); },
     NotNegative},
};

// cpptoml's getters give an empty option when the value is of another type, which makes them a
// type test: http_port = "80" is a string and fails as Integer.
bool HasKind(const cpptoml::table& table, const std::string& key, Kind kind) {
  switch (kind) {
    case Kind::Text: return static_cast<bool>(table.get_as<std::string>(key));
    case Kind::Integer: return static_cast<bool>(table.get_as<std::int64_t>(key));
    case Kind::TextList: return static_cast<bool>(table.get_array_of<std::string>(key));
  }
  return false;
}

std::string AtLine(const std::string& text, const std::string& table, const std::string& key) {
  const int line = LineOfKey(text, table, key);
  return line > 0 ? fmt::format(" (line {})", line) : std::string();
}

// The tests go from absent to wrong type to out of range, and the first that applies decides. The
// type has to come before accepts, which also returns false for a wrong type and would have it
// reported as out of range. In each case the value shown is the one in use, not the one written.
CheckLine ReviewKey(const cpptoml::table& config, const std::string& text, const ConfigKey& known,
                    const ConfigValues& values) {
  const std::string subject = fmt::format("config.toml {}.{}", known.table, known.key);
  const std::string value = known.show(values);
  const auto table = config.get_table(known.table);
  if (!table || !table->contains(known.key)) return {Verdict::Ok, subject, value + " (default)"};
  if (!HasKind(*table, known.key, known.kind)) {
    return {Verdict::Warn, subject,
            fmt::format("wrong type{}, {} used (default)", AtLine(text, known.table, known.key), value)};
  }
  if (!known.accepts(*table, known.key)) {
    return {Verdict::Warn, subject,
            fmt::format("value out of range{}, {} used (default)", AtLine(text, known.table, known.key), value)};
  }
  // The parser can know a key the line scan misses: in chadapter = { http_port = 80 } no line of a
  // [chadapter] table starts with http_port. The line number is then left out.
  const int line = LineOfKey(text, known.table, known.key);
  return {Verdict::Ok, subject,
          line > 0 ? fmt::format("{} (file, line {})", value, line) : value + " (file)"};
}

// The match is exact, case included. The pointer leads into the static table and stays valid; null
// means unknown.
const ConfigKey* FindKey(const std::string& table, const std::string& key) {
  for (const ConfigKey& known : kConfigKeys) {
    if (table == known.table && key == known.key) return &known;
  }
  return nullptr;
}

// A known key the unknown one may be a slip for ("http-port", "HTTP_PORT").
std::string Hint(const std::string& table, std::string key) {
  // "HTTP-Port" becomes "http_port". The character goes in as unsigned because tolower is
  // undefined for negative values other than EOF.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
    return c == '-' ? '_' : static_cast<char>(std::tolower(c));
  });
  // The same table is tried first, then all of them: transport written under [config] gets the
  // hint that it belongs in [kqserver].
  if (FindKey(table, key) != nullptr) return fmt::format(", did you mean {}?", key);
  for (const ConfigKey& known : kConfigKeys) {
    if (key == known.key) return fmt::format(", it belongs in [{}]", known.table);
  }
  return "";
}

// Has to name each table used in kConfigKeys, or a table the service reads would be reported as
// unknown and its keys not looked at.
bool IsKnownTable(const std::string& name) {
  return name == "config" || name == "kqserver" || name == "chadapter";
}

void ReviewUnknownKeys(const cpptoml::table& config, const std::string& text,
                       std::vector<CheckLine>* lines) {
  for (const auto& [name, value] : config) {
    // A known name that is not a table, such as config = 5, ends here as well. An unknown table
    // gets a single line and its keys are not listed.
    if (!value->is_table() || !IsKnownTable(name)) {
      lines->push_back({Verdict::Warn, "config.toml " + name,
                        std::string(value->is_table() ? "unknown table" : "unknown key") +
                            ", not read" + AtLine(text, "", name)});
      continue;
    }
    for (const auto& entry : *value->as_table()) {
      if (FindKey(name, entry.first) != nullptr) continue;
      lines->push_back({Verdict::Warn, fmt::format("config.toml {}.{}", name, entry.first),
                        "unknown key, not read" + AtLine(text, name, entry.first) +
                            Hint(name, entry.first)});
    }
  }
}

// The carriage return is among the trimmed characters because the files are read in binary and
// getline leaves it at the end of a CRLF line.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct IniKey {
  std::string name;   // as written
  std::string value;  // trimmed
  int line = 0;
};

// The keys of one section of INI text, names compared without case; only
// to name them: their values are the system reader's.
std::vector<IniKey> IniKeysOf(const std::string& text, const std::string& section) {
  std::vector<IniKey> keys;
  std::istringstream input(text);
  std::string line;
  bool inside = false;
  for (int number = 1; std::getline(input, line); ++number) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    if (trimmed[0] == '[') {
      const auto end = trimmed.find(']');
      // Without a closing bracket, end is npos and the rest of the line is taken. "[ Config ]"
      // becomes "config", so section has to be passed in lower case.
      inside = Lower(Trim(trimmed.substr(1, end == std::string::npos ? end : end - 1))) == section;
      continue;
    }
    // Only the first equals sign splits the line, so pwd=a=b gives the value "a=b".
    const auto equals = trimmed.find('=');
    if (inside && equals != std::string::npos) {
      keys.push_back({Trim(trimmed.substr(0, equals)), Trim(trimmed.substr(equals + 1)), number});
    }
  }
  return keys;
}

// One setting of charge.conf. Unlike ConfigKey it carries no range test, so beyond the form of a
// number nothing about the value is judged.
struct ConfKey {
  const char* key;
  Kind kind;
  bool secret;
  std::string (*show)(const ChargeSettings&);
};

// The names have to be in lower case here, as the names from the file are lowered before they are
// compared with them.
const ConfKey kConfKeys[] = {
    {"class", Kind::Integer, false,
     [](const ChargeSettings& s) {
       return fmt::format("{} ({})", s.platformClass, PlatformClassName(s.platformClass));
     }},
    {"addr", Kind::Text, false, [](const ChargeSettings& s) { return Quoted(s.addr); }},
    {"port", Kind::Integer, false, [](const ChargeSettings& s) { return std::to_string(s.port); }},
    {"mode", Kind::Integer, false, [](const ChargeSettings& s) { return std::to_string(s.mode); }},
    {"database", Kind::Text, false, [](const ChargeSettings& s) { return Quoted(s.database); }},
    {"user", Kind::Text, false, [](const ChargeSettings& s) { return Quoted(s.user); }},
    {"pwd", Kind::Text, true, [](const ChargeSettings& s) { return Secret(s.pwd); }},
};

// Only digits count, so "-1" and "1.5" are refused. The test for empty is needed because all_of is
// true for an empty text.
bool IsDecimal(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

CheckLine ReviewConfKey(const std::vector<IniKey>& keys, const ConfKey& known,
                        const ChargeSettings& settings) {
  const std::string subject = std::string("charge.conf ") + known.key;
  const std::string value = known.show(settings);
  const IniKey* given = nullptr;
  for (const IniKey& key : keys) {
    if (Lower(key.name) == known.key) given = &key;
  }
  // The reader takes an empty value as none.
  if (given == nullptr || given->value.empty()) return {Verdict::Ok, subject, value + " (default)"};
  // Only Integer keys can be given wrongly; a Text key takes whatever is written. The message
  // shows what the reader made of the text, not the text itself.
  if (known.kind == Kind::Integer && !IsDecimal(given->value)) {
    return {Verdict::Warn, subject,
            fmt::format("not a number (line {}), read as {}", given->line, value)};
  }
  return {Verdict::Ok, subject, fmt::format("{} (file, line {})", value, given->line)};
}

}  // namespace

// A plain scan of the lines, not a parse: current follows the headers, and a key counts only while
// current equals table. It therefore finds keys that start a line of their own.
int LineOfKey(const std::string& text, const std::string& table, const std::string& key) {
  std::istringstream input(text);
  std::string line;
  std::string current;  // the table the lines are in; "" before the first header
  for (int number = 1; std::getline(input, line); ++number) {
    const std::string trimmed = Trim(line);
    if (!trimmed.empty() && trimmed[0] == '[') {
      const auto end = trimmed.find(']');
      current = Trim(trimmed.substr(1, end == std::string::npos ? end : end - 1));
      // With table "" the name may be that of a table, whose header is then the line wanted. Only
      // the whole name matches: "[extra.sub]" is not the header of extra.
      if (table.empty() && current == key) return number;  // a table's own header
      continue;
    }
    if (current != table) continue;
    // TOML lets a key stand bare or in double or single quotes.
    for (const std::string& form : {key, "\"" + key + "\"", "'" + key + "'"}) {
      if (trimmed.compare(0, form.size(), form) != 0) continue;
      const std::string rest = Trim(trimmed.substr(form.size()));
      // The equals sign has to come right after the key, apart from blanks; otherwise looking for
      // ip would stop at a line such as ip_range = 1.
      if (!rest.empty() && rest[0] == '=') return number;
    }
  }
  return 0;
}

// The numbers are those CheckBilling chooses its check by; what is "unknown" here fails there as
// no billing platform.
std::string PlatformClassName(long platformClass) {
  switch (platformClass) {
    case 1: return "billing SDK";
    case 2: return "Yuren, SQL Server";
    case 3: return "Pubwin";
    case 4: return "Yuren V8, SQL Server";
    case 5: return "Yuren 11, card list";
    case 6: return "TongLian, online list";
    default: return "unknown";
  }
}

std::vector<CheckLine> ReviewConfigText(const std::string& text, const ConfigValues& values) {
  std::shared_ptr<cpptoml::table> config;
  try {
    std::istringstream input(text);
    // The parser throws on malformed text. The catch turns that into a single FAIL line, since
    // without a parsed table no key can be reviewed.
    config = cpptoml::parser(input).parse();
  } catch (const std::exception& error) {
    return {{Verdict::Fail, "config.toml",
             fmt::format("does not parse: {}; the service runs on defaults, with no relay",
                         error.what())}};
  }
  std::vector<CheckLine> lines{{Verdict::Ok, "config.toml", "read"}};
  for (const ConfigKey& known : kConfigKeys) lines.push_back(ReviewKey(*config, text, known, values));
  ReviewUnknownKeys(*config, text, &lines);
  return lines;
}

std::vector<CheckLine> ReviewChargeConfText(const std::string& text,
                                            const ChargeSettings& settings) {
  // The section name is given in lower case, as IniKeysOf compares it with lowered headers; keys
  // in other sections are neither reviewed nor reported.
  const std::vector<IniKey> keys = IniKeysOf(text, "config");
  std::vector<CheckLine> lines{{Verdict::Ok, "charge.conf", "read"}};
  for (const ConfKey& known : kConfKeys) lines.push_back(ReviewConfKey(keys, known, settings));
  for (const IniKey& key : keys) {
    // The name is lowered for the comparison only, so PORT is known, while an unknown key is
    // reported as it was written. One given twice gets two lines.
    const bool known = std::any_of(std::begin(kConfKeys), std::end(kConfKeys),
                                   [&key](const ConfKey& k) { return Lower(key.name) == k.key; });
    if (!known) {
      lines.push_back({Verdict::Warn, "charge.conf " + key.name,
                       fmt::format("unknown key, not read (line {})", key.line)});
    }
  }
  return lines;
}

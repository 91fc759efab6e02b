#include "base/json.h"

#include <memory>

namespace {

// The reader quotes a number it cannot read ('1e' is not a number): any
// quoted piece longer than one character (the reader's own quotes hold one,
// as in Missing ',' or '}') becomes '...', so that the account never
// repeats the text, which may hold a secret.
std::string WithoutQuotedText(const std::string& text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t open = text.find('\''); open != std::string::npos;) {
    const std::size_t close = text.find('\'', open + 1);
    if (close == std::string::npos) break;
    if (close - open > 2) {
      out.append(text, copied, open + 1 - copied).append("...");
      copied = close;
    }
    open = text.find('\'', close + 1);
  }
  return out.append(text, copied, std::string::npos);
}

// The reader's account on one line: its line breaks and their indentation
// become one blank.
std::string OneLine(const std::string& text) {
  std::string flat;
  for (const char c : text) {
    if (c == '\n' || (c == ' ' && (flat.empty() || flat.back() == ' '))) {
      if (!flat.empty() && flat.back() != ' ') flat += ' ';
    } else {
      flat += c;
    }
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  return flat;
}

Json::StreamWriterBuilder CompactWriter(bool emitUtf8) {
  Json::StreamWriterBuilder settings;
  settings["commentStyle"] = "None";
  settings["indentation"] = "";
  settings["emitUTF8"] = emitUtf8;
  return settings;
}

}  // namespace

bool ParseJson(std::string_view text, Json::Value* root, std::string* why) {
  static const Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  // The reader throws instead of failing on some texts (nesting beyond its
  // stack limit); callers include C callbacks, where nothing may escape.
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), root, &errors);
  } catch (const Json::Exception& error) {
    errors = error.what();
  }
  if (!parsed && why != nullptr) *why = WithoutQuotedText(OneLine(errors));
  return parsed;
}

std::string WriteJson(const Json::Value& value, JsonNonAscii nonAscii) {
  static const Json::StreamWriterBuilder utf8 = CompactWriter(true);
  static const Json::StreamWriterBuilder escaped = CompactWriter(false);
  return Json::writeString(nonAscii == JsonNonAscii::Utf8 ? utf8 : escaped, value);
}

std::string JsonStringContent(std::string_view text) {
  const std::string quoted = WriteJson(Json::Value(text.data(), text.data() + text.size()));
  return quoted.substr(1, quoted.size() - 2);
}

std::string JsonText(const Json::Value& value) {
  if (value.isNull()) return {};
  if (value.isString() || value.isBool() || value.isIntegral()) return value.asString();
  if (value.isDouble()) return WriteJson(value);
  return value.asString();  // arrays and objects throw
}

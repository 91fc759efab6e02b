#include "base/json.h"

#include <memory>

bool ParseJson(std::string_view text, Json::Value* root) {
  static const Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), root, nullptr);
}

std::string WriteJson(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder settings;
    settings["commentStyle"] = "None";
    settings["indentation"] = "";
    settings["emitUTF8"] = true;
    return settings;
  }();
  return Json::writeString(builder, value);
}

std::string JsonText(const Json::Value& value) {
  if (value.isNull()) return {};
  if (value.isString() || value.isBool() || value.isIntegral()) return value.asString();
  if (value.isDouble()) return WriteJson(value);
  return value.asString();  // arrays and objects throw
}

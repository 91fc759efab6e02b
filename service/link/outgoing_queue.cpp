#include "service/link/outgoing_queue.h"

#include <algorithm>

#include "base/json.h"

bool OutgoingQueue::isHostReport(const std::string& text) {
  // Our texts are written with sorted members, so "type" is the last one.
  static const std::string kTail = "\"type\":\"chhost\"}";
  return text.size() >= kTail.size() &&
         text.compare(text.size() - kTail.size(), kTail.size(), kTail) == 0;
}

std::string OutgoingQueue::nameOf(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, &root) || !root.isObject()) return "type:unknown";
  const Json::Value& data = root["data"];
  const Json::Value& sn = data.isObject() ? data["sn"] : Json::Value::nullSingleton();
  if (sn.isString() || sn.isIntegral()) return "sn:" + JsonText(sn);
  const Json::Value& type = root["type"];
  if (type.isString()) return "type:" + type.asString();
  return "type:unknown";
}

std::optional<std::string> OutgoingQueue::push(std::string text,
                                               std::chrono::steady_clock::time_point queuedAt) {
  const auto isReport = [](const Entry& entry) { return isHostReport(entry.text); };
  if (isHostReport(text)) {
    const auto stale = std::find_if(mEntries.begin(), mEntries.end(), isReport);
    if (stale != mEntries.end()) mEntries.erase(stale);
  }
  std::optional<std::string> dropped;
  if (mLimit > 0 && mEntries.size() >= mLimit) {
    auto victim = std::find_if(mEntries.begin(), mEntries.end(), isReport);
    // A new report never pushes out a reply; it is the one that goes.
    if (victim == mEntries.end() && isHostReport(text)) return text;
    if (victim == mEntries.end()) victim = mEntries.begin();
    dropped = std::move(victim->text);
    mEntries.erase(victim);
  }
  mEntries.push_back(Entry{std::move(text), 0, queuedAt});
  return dropped;
}

std::optional<std::string> OutgoingQueue::pop() {
  if (mEntries.empty()) return std::nullopt;
  std::string text = std::move(mEntries.front().text);
  mEntries.pop_front();
  return text;
}

int OutgoingQueue::noteFrontFailed() { return mEntries.empty() ? 0 : ++mEntries.front().failedSends; }

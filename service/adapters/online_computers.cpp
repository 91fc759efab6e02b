/*
 * Turns on/off messages into changes of one map keyed by computer name and hands out copies of
 * that map. A message is parsed whole, then its elements are read and applied one by one. The two
 * public methods meet only at mLock and mTable, so neither depends on the other having run first.
 */
#include "service/adapters/online_computers.h"

#include "base/json.h"
#include "common/host.h"
#include "common/logger.h"

namespace {

constexpr int kOnLine = 0;
constexpr int kOffLine = 1;

struct OnOffElement {
  int flag = 0;
  std::string name;
  std::string ip;
  std::string code;
};

// Every member is read before anything changes, so a bad one changes nothing.
OnOffElement ReadElement(const Json::Value& element) {
  OnOffElement read;
  read.flag = element["flag"].asInt();
  read.name = JsonText(element["pc_name"]);
  read.ip = IpFormat(JsonText(element["ip"]));
  read.code = JsonText(element["member_code"]);
  return read;
}

}  // namespace

void OnlineComputers::applyOnOffComputers(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, &root)) {
    LogMessage(Error, "parse tonglian chadapter message failed.");
    return;
  }
  // Read through a const reference: reading never adds members.
  const Json::Value& message = root;
  // A missing data or list reads as null, whose size is 0, so the loop does not run and the table
  // stays as it was.
  const Json::Value& list = message["data"]["list"];
  if (!list.isNull() && !list.isArray()) throw Json::LogicError("data.list is not an array");
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    OnOffElement element = ReadElement(list[i]);
    if (element.flag != kOnLine && element.flag != kOffLine) {
      LogMessage(Error, "tonglian chadapter message onoff_flag error.");
      continue;
    }
    // Taken after the element is read, so parsing never holds up a snapshot; a snapshot may
    // therefore fall between two elements of one message.
    std::lock_guard<std::mutex> hold(mLock);
    if (element.flag == kOffLine) {
      mTable.erase(element.name);
    } else {
      // The name is copied, not moved, because it is also the key: the right side is evaluated
      // first, and a move would leave an empty key.
      mTable[element.name] = HostRecord{element.name, std::move(element.ip), std::move(element.code), 0};
    }
  }
}

std::vector<HostRecord> OnlineComputers::snapshot() const {
  std::lock_guard<std::mutex> hold(mLock);
  std::vector<HostRecord> records;
  records.reserve(mTable.size());
  for (const auto& entry : mTable) records.push_back(entry.second);
  return records;
}

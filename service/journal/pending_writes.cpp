/*
 * Holds the order updates that have not landed, one per serial number, and turns them into text
 * and back. A new update is first merged over what waits for its order, then kept whole if writing
 * it fails. The text has one JSON object per line, so a damaged line costs only its own update.
 */
#include "service/journal/pending_writes.h"

#include <json/json.h>

#include <sstream>
#include <utility>

#include "base/json.h"

namespace journal {

OrderWrite PendingWrites::mergedUnder(OrderWrite update) const {
  const auto waiting = mWrites.find(update.sn);
  if (waiting == mWrites.end()) return update;
  // Parts the new update leaves unset survive: state 1 waiting, then a card update, gives state 1
  // with that card and the new time.
  OrderWrite merged = waiting->second;
  if (update.state) {
    merged.state = update.state;
    merged.info = std::move(update.info);
  }
  if (update.card) merged.card = std::move(update.card);
  merged.time = update.time;
  return merged;
}

void PendingWrites::keep(OrderWrite write) {
  std::string sn = write.sn;
  // Replaces the whole entry, so parts not merged in beforehand are lost.
  mWrites.insert_or_assign(std::move(sn), std::move(write));
}

bool PendingWrites::holdsDone(const std::string& sn) const {
  const auto waiting = mWrites.find(sn);
  // A waiting card alone, or state 0, is not done.
  return waiting != mWrites.end() && waiting->second.state && *waiting->second.state > 0;
}

std::vector<OrderWrite> PendingWrites::all() const {
  std::vector<OrderWrite> writes;
  writes.reserve(mWrites.size());
  for (const auto& [sn, write] : mWrites) writes.push_back(write);
  return writes;
}

std::string PendingWritesText(const std::vector<OrderWrite>& writes) {
  std::string text;
  for (const OrderWrite& write : writes) {
    Json::Value line(Json::objectValue);
    line["sn"] = write.sn;
    if (write.state) {
      line["state"] = *write.state;
      line["info"] = write.info;
    }
    if (write.card) line["card"] = *write.card;
    line["time"] = Json::Int64(write.time);
    text += WriteJson(line);
    text += '\n';
  }
  return text;
}

std::vector<OrderWrite> ParsePendingWrites(const std::string& text) {
  std::vector<OrderWrite> writes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Json::Value root;
    if (!ParseJson(line, &root) || !root.isObject() || !root["sn"].isString() ||
        !root["time"].isInt64()) {
      continue;
    }
    OrderWrite write;
    write.sn = root["sn"].asString();
    write.time = root["time"].asInt64();
    // State and info are taken only as a pair; a missing member reads as null and fails the type
    // test.
    if (root["state"].isInt() && root["info"].isString()) {
      write.state = root["state"].asInt();
      write.info = root["info"].asString();
    }
    if (root["card"].isString()) write.card = root["card"].asString();
    if (write.state || write.card) writes.push_back(std::move(write));
  }
  return writes;
}

}  // namespace journal

#include "service/control/order_view.h"

#include <chrono>
#include <vector>

#include "service/control/csv_text.h"
#include "service/control/service_status.h"

const char kOrderCsvHeader[] = "sn,command,host,ip,som,reward,state,text,card,created,updated\r\n";

namespace {

bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::string MaskCard(std::string_view card) {
  std::size_t characters = 0;
  for (const char c : card) characters += StartsCharacter(c) ? 1 : 0;
  if (characters <= 4) return std::string(characters, '*');
  // The byte where the last 4 characters begin.
  std::size_t kept = card.size();
  for (std::size_t seen = 0; seen < 4;) {
    --kept;
    if (StartsCharacter(card[kept])) ++seen;
  }
  return std::string(characters - 4, '*') + std::string(card.substr(kept));
}

std::string IsoUtcSeconds(std::int64_t seconds) {
  return IsoUtcText(WallTime(std::chrono::seconds(seconds)));
}

Json::Value OrderJson(const journal::OrderView& order) {
  Json::Value value(Json::objectValue);
  value["sn"] = order.sn;
  value["command"] = order.command;
  value["host"] = order.host;
  value["ip"] = order.ip;
  value["som"] = Json::Int64(order.som);
  value["reward"] = Json::Int64(order.reward);
  value["state"] = order.state;
  value["text"] = order.text;
  value["card"] = MaskCard(order.card);
  value["created"] = IsoUtcSeconds(order.created);
  value["updated"] = IsoUtcSeconds(order.updated);
  return value;
}

std::string OrderCsvRecord(const journal::OrderView& order) {
  return CsvRecord({order.sn, order.command, order.host, order.ip, std::to_string(order.som),
                    std::to_string(order.reward), std::to_string(order.state), order.text,
                    MaskCard(order.card), IsoUtcSeconds(order.created),
                    IsoUtcSeconds(order.updated)});
}

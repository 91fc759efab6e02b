/*
 * Builds the chhost message as one JSON text from the records, in their given order, with the card
 * either encoded or copied as it is.
 */
#include "service/adapters/host_info.h"

#include "base/codec.h"
#include "base/json.h"
#include "service/link/envelope.h"

std::string BuildHostInfoMessage(ChargePlatform platform, const std::string& localIp,
                                 const std::vector<HostRecord>& records, CardEncoding encoding) {
  // Typed as an array from the start, so that no records give [] and not null.
  Json::Value machines(Json::arrayValue);
  for (const auto& record : records) {
    Json::Value machine;
    machine["ip"] = record.ip;
    machine["host"] = record.host;
    // Base64 works on the card's bytes: "AB" becomes "QUI=".
    machine["card"] = encoding == CardEncoding::Base64
                          ? Base64Encode(std::vector<std::uint8_t>(record.card.begin(), record.card.end()))
                          : record.card;
    machines.append(machine);
  }
  Json::Value message;
  message["type"] = "chhost";
  message["sender"]["id"] = kApplicationId;
  message["sender"]["ip"] = localIp;
  message["data"]["class"] = static_cast<int>(platform);
  message["data"]["machines"] = machines;
  return WriteJson(message);
}

// What a command records in the journal before it is carried out: a plain
// value made by the tasks and handed to DatabaseManager::addOrder; and what
// the journal tells of an order that billing carried out and the cloud has
// not confirmed.
#pragma once

#include <cstdint>
#include <string>

struct OrderRecord {
  std::uint32_t som = 0;
  std::uint32_t reward = 0;
  std::string command;
  std::string sn;
  std::string host;
  std::string ip;
};

// A row in state 1: billing carried the order out (state 1 is written only
// after billing's success), its cloud confirmation failed or never ended.
struct UnconfirmedOrder {
  std::string sn;
  std::string command;
  std::uint32_t som = 0;
  std::string card;
  std::int64_t created = 0;  // seconds since 1970
  std::int64_t updated = 0;  // the last change: the failed confirmation, as a rule
};

// What a command records in the journal before it is carried out: a plain
// value made by the tasks and handed to DatabaseManager::addOrder.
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

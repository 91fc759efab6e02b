// What a command records in the journal before it is carried out: a plain
// value made by the tasks and handed to DatabaseManager::addOrder; and what
// the journal tells of an order that billing carried out and the cloud has
// not confirmed.
#pragma once

#include <cstdint>
#include <optional>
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

namespace journal {

// What a page is limited to; unset parts do not limit it.
struct OrderFilter {
  std::optional<int> state;
  std::optional<std::string> command;
  std::optional<std::int64_t> since;  // created at or after, seconds since 1970
  std::optional<std::int64_t> until;  // created at or before
};

// A place in the order of pages: newest first by creation time, then by
// serial number descending, so that orders of the same second never repeat
// or go missing across a page boundary.
struct OrderPosition {
  std::int64_t created = 0;
  std::string sn;
};

// One row of tOrder as it is, card included: the callers that show it mask it.
struct OrderView {
  std::string sn;
  std::string command;
  std::string host;
  std::string ip;
  std::int64_t som = 0;
  std::int64_t reward = 0;
  int state = 0;
  std::string text;
  std::string card;
  std::int64_t created = 0;  // seconds since 1970
  std::int64_t updated = 0;
};

}  // namespace journal

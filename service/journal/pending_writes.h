// Order updates that the journal file refused (disk full, I/O error, the
// file locked by another program) and that are to be written again. One
// write per serial number: a later update of an order is merged over the
// one still waiting, so the two land together, in their order, and the
// older one can never land after the newer.
//
// Not locked itself: its owner changes it only while no one else uses it
// and reads it while no one changes it (the journal: changes under its
// exclusive lock, lookups under at least the shared one). Nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace journal {

// An update of the row of sn: the state with its info text, the card, or
// both, and the update time of the latest part.
struct OrderWrite {
  std::string sn;
  std::optional<int> state;
  std::string info;  // goes with state
  std::optional<std::string> card;
  std::int64_t time = 0;
};

class PendingWrites final {
 public:
  // The update to write now: update over what is still waiting for its sn.
  OrderWrite mergedUnder(OrderWrite update) const;
  // Keeps write as the one waiting for its sn (replacing a merged older one).
  void keep(OrderWrite write);
  // The write of sn landed, or a new order of sn made it void.
  void forget(const std::string& sn) { mWrites.erase(sn); }
  void clear() { mWrites.clear(); }

  bool waiting(const std::string& sn) const { return mWrites.count(sn) != 0; }
  // Whether a waiting write of sn sets a state above 0: the order was
  // carried out although the file does not say so yet.
  bool holdsDone(const std::string& sn) const;
  bool empty() const { return mWrites.empty(); }
  std::size_t size() const { return mWrites.size(); }
  // The waiting writes, in the order of their serial numbers.
  std::vector<OrderWrite> all() const;

 private:
  std::map<std::string, OrderWrite> mWrites;
};

// The waiting writes as the text of the file that keeps them across a
// crash: one JSON object a line. Parsing skips a line it cannot read, so a
// damaged line costs only its own order.
std::string PendingWritesText(const std::vector<OrderWrite>& writes);
std::vector<OrderWrite> ParsePendingWrites(const std::string& text);

}  // namespace journal

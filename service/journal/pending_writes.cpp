#include "service/journal/pending_writes.h"

#include <utility>

namespace journal {

OrderWrite PendingWrites::mergedUnder(OrderWrite update) const {
  const auto waiting = mWrites.find(update.sn);
  if (waiting == mWrites.end()) return update;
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
  mWrites.insert_or_assign(std::move(sn), std::move(write));
}

bool PendingWrites::holdsDone(const std::string& sn) const {
  const auto waiting = mWrites.find(sn);
  return waiting != mWrites.end() && waiting->second.state && *waiting->second.state > 0;
}

std::vector<OrderWrite> PendingWrites::all() const {
  std::vector<OrderWrite> writes;
  writes.reserve(mWrites.size());
  for (const auto& [sn, write] : mWrites) writes.push_back(write);
  return writes;
}

}  // namespace journal

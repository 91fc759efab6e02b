#include "service/link/outgoing_queue.h"

#include <algorithm>

bool OutgoingQueue::isHostReport(const std::string& text) {
  // Our texts are written with sorted members, so "type" is the last one.
  static const std::string kTail = "\"type\":\"chhost\"}";
  return text.size() >= kTail.size() &&
         text.compare(text.size() - kTail.size(), kTail.size(), kTail) == 0;
}

std::optional<std::string> OutgoingQueue::push(std::string text) {
  if (isHostReport(text)) {
    const auto stale = std::find_if(mTexts.begin(), mTexts.end(), isHostReport);
    if (stale != mTexts.end()) mTexts.erase(stale);
  }
  std::optional<std::string> dropped;
  if (mLimit > 0 && mTexts.size() >= mLimit) {
    auto victim = std::find_if(mTexts.begin(), mTexts.end(), isHostReport);
    // A new report never pushes out a reply; it is the one that goes.
    if (victim == mTexts.end() && isHostReport(text)) return text;
    if (victim == mTexts.end()) victim = mTexts.begin();
    dropped = std::move(*victim);
    mTexts.erase(victim);
  }
  mTexts.push_back(std::move(text));
  return dropped;
}

std::optional<std::string> OutgoingQueue::pop() {
  if (mTexts.empty()) return std::nullopt;
  std::string text = std::move(mTexts.front());
  mTexts.pop_front();
  return text;
}

void OutgoingQueue::pushFront(std::string text) { mTexts.push_front(std::move(text)); }

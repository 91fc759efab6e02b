// The bounded first-in first-out queue of texts waiting for the link. Not
// locked itself: the link session guards it with its queue lock.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

class OutgoingQueue final {
 public:
  static constexpr std::size_t kDefaultLimit = 10000;

  explicit OutgoingQueue(std::size_t limit = kDefaultLimit) : mLimit(limit) {}

  // Appends text. A host report replaces one still waiting, since only the
  // newest report is worth sending. When the queue is full it drops the
  // oldest host report (or the new text when that is the only report), else
  // the oldest text, so replies to commands go last; the dropped text is
  // returned.
  std::optional<std::string> push(std::string text);
  std::optional<std::string> pop();
  // Puts back a text that pop took and that could not be sent, so it leaves
  // first at the next drain.
  void pushFront(std::string text);
  bool empty() const { return mTexts.empty(); }
  std::size_t size() const { return mTexts.size(); }

  // True for a host-information report ("type" "chhost").
  static bool isHostReport(const std::string& text);

 private:
  std::size_t mLimit;
  std::deque<std::string> mTexts;
};

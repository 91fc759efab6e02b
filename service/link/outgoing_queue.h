// The bounded first-in first-out queue of texts waiting for the link. Not
// locked itself: the link session guards it with its queue lock.
#pragma once

#include <chrono>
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
  // queuedAt is when the text was handed over (for the age of the front).
  std::optional<std::string> push(std::string text,
                                  std::chrono::steady_clock::time_point queuedAt = {});
  // The text that leaves next, or null; valid until the queue changes. A
  // text is sent from here and removed only once it was handed over, so one
  // whose send failed keeps its place.
  const std::string* front() const { return mEntries.empty() ? nullptr : &mEntries.front().text; }
  std::optional<std::string> pop();
  // Counts a failed send of the front text; returns its failures so far.
  // The count goes with the text, also when the text is replaced or dropped.
  int noteFrontFailed();
  bool empty() const { return mEntries.empty(); }
  std::size_t size() const { return mEntries.size(); }
  // When the text that leaves next was queued; nothing when none waits.
  std::optional<std::chrono::steady_clock::time_point> frontQueuedAt() const {
    if (mEntries.empty()) return std::nullopt;
    return mEntries.front().queuedAt;
  }

  // True for a host-information report ("type" "chhost").
  static bool isHostReport(const std::string& text);
  // "sn:<serial number>" for a text that carries "data"."sn", else
  // "type:<type>" ("type:unknown" when it has none or is no JSON object).
  static std::string nameOf(const std::string& text);

 private:
  struct Entry {
    std::string text;
    int failedSends = 0;
    std::chrono::steady_clock::time_point queuedAt;
  };

  std::size_t mLimit;
  std::deque<Entry> mEntries;
};

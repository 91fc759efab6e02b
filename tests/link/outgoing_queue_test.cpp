#include "service/link/outgoing_queue.h"

#include <gtest/gtest.h>

namespace {

const std::string kReport1 = R"({"data":{"n":1},"type":"chhost"})";
const std::string kReport2 = R"({"data":{"n":2},"type":"chhost"})";
const std::string kReply1 = R"({"data":{"r":1},"type":"forward"})";
const std::string kReply2 = R"({"data":{"r":2},"type":"forward"})";
const std::string kReply3 = R"({"data":{"r":3},"type":"forward"})";

std::vector<std::string> Drain(OutgoingQueue& queue) {
  std::vector<std::string> texts;
  while (auto text = queue.pop()) texts.push_back(*text);
  return texts;
}

TEST(OutgoingQueue, KeepsPostingOrder) {
  OutgoingQueue queue;
  for (const auto& text : {kReply1, kReport1, kReply2}) EXPECT_FALSE(queue.push(text));
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{kReply1, kReport1, kReply2}));
  EXPECT_FALSE(queue.pop());
}

TEST(OutgoingQueue, WhenFullDropsTheReportFirst) {
  OutgoingQueue queue(3);
  queue.push(kReply1);
  queue.push(kReport1);
  queue.push(kReply2);
  EXPECT_EQ(queue.push(kReply3), kReport1);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{kReply1, kReply2, kReply3}));
}

TEST(OutgoingQueue, ANewReportReplacesTheWaitingOneAndRepliesKeepTheirPlace) {
  OutgoingQueue queue;
  queue.push(kReport1);
  queue.push(kReply1);
  EXPECT_FALSE(queue.push(kReport2));
  queue.push(kReply2);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{kReply1, kReport2, kReply2}));
}

TEST(OutgoingQueue, ATextPutBackLeavesFirst) {
  OutgoingQueue queue;
  queue.push(kReply1);
  queue.push(kReply2);
  auto first = queue.pop();
  queue.pushFront(std::move(*first));
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{kReply1, kReply2}));
}

TEST(OutgoingQueue, WhenFullOfRepliesDropsTheOldestReplyOrTheNewReport) {
  OutgoingQueue queue(2);
  queue.push(kReply1);
  queue.push(kReply2);
  EXPECT_EQ(queue.push(kReport1), kReport1);
  EXPECT_EQ(queue.push(kReply3), kReply1);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{kReply2, kReply3}));
}

}  // namespace

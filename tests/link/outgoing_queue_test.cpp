/*
 * Checks how a bounded queue of JSON texts orders, replaces and drops what waits to be sent, with
 * neither network nor threads involved. The type field decides the treatment: a chhost text is a
 * report, of which only the newest is kept, while forward texts are replies that wait side by
 * side. A push hands back the text dropped for lack of room, or nothing. Failed sends are counted
 * against the front text, which stays in place until it is popped.
 */
#include "service/link/outgoing_queue.h"

#include <gtest/gtest.h>

namespace {

const std::string kReport1 = R"({"data":{"n":1},"type":"chhost"})";
const std::string kReport2 = R"({"data":{"n":2},"type":"chhost"})";
const std::string kReply1 = R"({"data":{"r":1},"type":"forward"})";
const std::string kReply2 = R"({"data":{"r":2},"type":"forward"})";
const std::string kReply3 = R"({"data":{"r":3},"type":"forward"})";

// Pops until the queue yields nothing, so the queue is empty afterwards and checks on the front
// text or its failures must come first.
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
  EXPECT_EQ(queue.front(), nullptr);
}

TEST(OutgoingQueue, WhenFullDropsTheReportFirst) {
  OutgoingQueue queue(3);
  queue.push(kReply1);
  queue.push(kReport1);
  queue.push(kReply2);
  // With room for three, the fourth text pushes out the report although kReply1 is older.
  EXPECT_EQ(queue.push(kReply3), kReport1);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{kReply1, kReply2, kReply3}));
}

TEST(OutgoingQueue, ANewReportReplacesTheWaitingOneAndRepliesKeepTheirPlace) {
  OutgoingQueue queue;
  queue.push(kReport1);
  queue.push(kReply1);
  // Replacing a waiting report is not reported as a drop. The new one joins at the back, behind
  // kReply1, rather than taking the old one's first place.
  EXPECT_FALSE(queue.push(kReport2));
  queue.push(kReply2);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{kReply1, kReport2, kReply2}));
}

TEST(OutgoingQueue, ATextWhoseSendFailedStaysFirstAndKeepsItsCount) {
  OutgoingQueue queue;
  queue.push(kReply1);
  queue.push(kReply2);
  EXPECT_EQ(queue.noteFrontFailed(), 1);
  queue.push(kReply3);
  EXPECT_EQ(queue.noteFrontFailed(), 2);
  ASSERT_NE(queue.front(), nullptr);
  EXPECT_EQ(*queue.front(), kReply1);
  queue.pop();
  EXPECT_EQ(queue.noteFrontFailed(), 1) << "the count belongs to the text, not to the place";
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{kReply2, kReply3}));
  EXPECT_EQ(queue.front(), nullptr);
  EXPECT_EQ(queue.noteFrontFailed(), 0);
}

// A report that failed its send is still only worth sending while it is
// the newest: a newer one replaces it, without its failures.
TEST(OutgoingQueue, AReportWhoseSendFailedIsStillReplacedByANewerOne) {
  OutgoingQueue queue;
  queue.push(kReport1);
  queue.push(kReply1);
  EXPECT_EQ(queue.noteFrontFailed(), 1);
  EXPECT_EQ(queue.noteFrontFailed(), 2);
  EXPECT_FALSE(queue.push(kReport2));
  // The front is now kReply1 with its own first failure, so this gives 1, not 3.
  EXPECT_EQ(queue.noteFrontFailed(), 1);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{kReply1, kReport2}));
}

TEST(OutgoingQueue, NamesATextByItsSerialNumberElseByItsType) {
  // A serial number may be a string or a number; an object there falls back to the type. A type
  // that is not a string, or text that does not parse, gives unknown.
  const struct {
    std::string text;
    std::string name;
  } cases[] = {
      {R"({"data":{"cmd":"cwfzc_res","sn":"SN-42"},"receiver":{},"type":"forward"})", "sn:SN-42"},
      {R"({"data":{"sn":1234},"type":"forward"})", "sn:1234"},
      {kReport1, "type:chhost"},
      {R"({"data":{"sn":{}},"type":"forward"})", "type:forward"},
      {R"({"data":[1],"type":7})", "type:unknown"},
      {"[1,2]", "type:unknown"},
      {"not json", "type:unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutgoingQueue::nameOf(c.text), c.name) << c.text;
}

TEST(OutgoingQueue, WhenFullOfRepliesDropsTheOldestReplyOrTheNewReport) {
  OutgoingQueue queue(2);
  queue.push(kReply1);
  queue.push(kReply2);
  // With no report to give up, a new report is itself refused and handed back, whereas a new reply
  // displaces the oldest one.
  EXPECT_EQ(queue.push(kReport1), kReport1);
  EXPECT_EQ(queue.push(kReply3), kReply1);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{kReply2, kReply3}));
}

}  // namespace

/*
 * Pins down the Pubwin wire format without a socket: the request bytes, the header checks, the
 * incremental answer reader and the step from body to host records. Frames are built by hand from
 * raw bytes and fed to the reader in pieces of varying size. The reader moves from Header to Body
 * to Done, or stops in BadHeader, and wanted() drops to zero once it needs nothing more. Its
 * finished body is what ParsePubwinHosts is meant to take, and that function is tested here on
 * literal text.
 */
#include "service/adapters/pubwin_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using State = PubwinAnswerReader::State;

// Taking int lets values above 127 such as 0xAB be listed without a narrowing error. Appending one
// char at a time keeps zero bytes, which a C string would end at.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Shifting puts the lowest byte first whatever the host's byte order: magic 0xAB65AB65 becomes 65
// AB 65 AB, and length 58 becomes 3A and seven zeros. Command 0x7008 and flags 2 follow as
// constants, since these tests vary only the first two fields.
std::string Header(std::uint32_t magic, std::uint64_t length) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((magic >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes + Bytes({0x08, 0x70, 0, 0, 2, 0, 0, 0});
}

// Feeds pieces as a socket would deliver them, never more than wanted().
PubwinAnswerReader FeedAll(const std::vector<std::string>& pieces, std::size_t* leftOver) {
  PubwinAnswerReader reader;
  *leftOver = 0;
  for (const std::string& piece : pieces) {
    std::size_t offset = 0;
    // feed() may take less than it is offered, so the rest of the piece is offered again until it
    // is used up or the reader wants nothing. What remains counts as left over.
    while (offset < piece.size() && reader.wanted() > 0) {
      offset += reader.feed(piece.data() + offset, piece.size() - offset);
    }
    *leftOver += piece.size() - offset;
  }
  return reader;
}

TEST(PubwinFrame, RequestIsTheSeventyEightDocumentedBytes) {
  const std::string expected =
      Bytes({0x65, 0xAB, 0x65, 0xAB, 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x70, 0, 0, 2, 0, 0, 0}) +
      R"({"console_id":"1","handle":"0","msg_id":"0","operator":""})";
  EXPECT_EQ(PubwinRequest(), expected);
  EXPECT_EQ(PubwinRequest().size(), 78u);
  // Decoding the service's own request checks encoder and decoder against each other. The length
  // of 58 leaves out the 20 header bytes.
  const PubwinHeader header = DecodePubwinHeader(PubwinRequest().data());
  EXPECT_EQ(header.magic, kPubwinMagic);
  EXPECT_EQ(header.length, 58u);
  EXPECT_EQ(header.command, 0x7008u);
  EXPECT_EQ(header.flags, 2u);
}

TEST(PubwinFrame, HeaderChecksMagicAndLengthLimit) {
  // The limit is exclusive: 0x3FFFFF passes and 0x400000 does not. 0x100000000 cut to 32 bits
  // would be 0 and pass, so the length has to be compared at its full 64 bits.
  const struct {
    std::uint32_t magic;
    std::uint64_t length;
    bool acceptable;
  } kCases[] = {
      {kPubwinMagic, 0, true},
      {kPubwinMagic, 0x3FFFFF, true},
      {kPubwinMagic, 0x400000, false},
      {kPubwinMagic, 0xFFFFFFFFFFFFFFFFull, false},
      {kPubwinMagic, 0x100000000ull, false},  // a length that wraps in 32 bits
      {0, 10, false},
      {0x65AB65AB, 10, false},  // the magic in the wrong byte order
  };
  for (const auto& c : kCases) {
    const PubwinHeader header = DecodePubwinHeader(Header(c.magic, c.length).data());
    EXPECT_EQ(header.magic, c.magic);
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(PubwinHeaderAcceptable(header), c.acceptable) << c.magic << " " << c.length;
  }
}

TEST(PubwinFrame, AnswerSplitAtEveryOffsetGivesTheSameBody) {
  const std::string body = R"({"body":[{"card_id":"c1","computer_name":"PC01","ip":"10.0.0.1"}]})";
  const std::string frame = Header(kPubwinMagic, body.size()) + body;
  // The first cut falls at every offset, both ends included, so empty pieces and cuts inside the
  // header occur too. The second moves in steps of 7 to keep the number of runs down.
  for (std::size_t first = 0; first <= frame.size(); ++first) {
    for (std::size_t second = first; second <= frame.size(); second += 7) {
      std::size_t leftOver = 0;
      PubwinAnswerReader reader =
          FeedAll({frame.substr(0, first), frame.substr(first, second - first),
                   frame.substr(second) + "trailing"},
                  &leftOver);
      ASSERT_EQ(reader.state(), State::Done) << first << "/" << second;
      EXPECT_EQ(leftOver, 8u);  // nothing beyond the frame is taken
      EXPECT_EQ(reader.takeBody(), body);
    }
  }
}

TEST(PubwinFrame, AnswerByteByByteTracksItsParts) {
  const std::string body = "{}";
  const std::string frame = Header(kPubwinMagic, body.size()) + body;
  PubwinAnswerReader reader;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const bool inHeader = i < kPubwinHeaderSize;
    ASSERT_EQ(reader.state(), inHeader ? State::Header : State::Body);
    // Counting restarts with each part: at offset 20, the first body byte, the part received is 0
    // and wanted() is 2 for the body "{}".
    EXPECT_EQ(reader.partReceived(), inHeader ? i : i - kPubwinHeaderSize);
    EXPECT_EQ(reader.wanted(), inHeader ? kPubwinHeaderSize - i : frame.size() - i);
    ASSERT_EQ(reader.feed(frame.data() + i, 1), 1u);
  }
  EXPECT_EQ(reader.state(), State::Done);
  EXPECT_EQ(reader.wanted(), 0u);
  // A finished reader takes nothing, so bytes after the frame stay with the caller.
  EXPECT_EQ(reader.feed("x", 1), 0u);
  EXPECT_EQ(reader.takeBody(), body);
}

TEST(PubwinFrame, BadHeadersStopBeforeTheBodyAndZeroLengthEndsAtOnce) {
  const struct {
    std::string header;
    State state;
  } kCases[] = {
      {Header(0, 4), State::BadHeader},
      {Header(kPubwinMagic, 0x400000), State::BadHeader},
      {Header(kPubwinMagic, 0), State::Done},
      {Header(kPubwinMagic, 0x3FFFFF), State::Body},
  };
  for (const auto& c : kCases) {
    std::size_t leftOver = 0;
    // Four bytes follow each header. A reader that stopped at the header leaves all four, while
    // the one still in its body takes them and wants 4194303 - 4 = 4194299 more.
    PubwinAnswerReader reader = FeedAll({c.header + "body"}, &leftOver);
    EXPECT_EQ(reader.state(), c.state);
    if (c.state == State::Body) {
      EXPECT_EQ(reader.wanted(), 0x3FFFFFu - 4);
    } else {
      EXPECT_EQ(leftOver, 4u);
      EXPECT_EQ(reader.wanted(), 0u);
    }
  }
}

TEST(PubwinFrame, BodyBecomesHostRecordsWithCardAndAddress) {
  const PubwinHosts hosts = ParsePubwinHosts(R"({"result":0,"body":[
      {"computer_name":"PC01","ip":"10.0.0.1","card_id":"A001","extra":[1]},
      {"computer_name":"","ip":"10.0.0.2","card_id":"A002"},
      {"computer_name":"PC03","ip":"10.0.0.3","card_id":""},
      {"computer_name":"PC04","card_id":"A004"},
      {"computer_name":"PC05","ip":"10.0.0.5","card_id":5}]})");
  ASSERT_EQ(hosts.status, PubwinHosts::Status::Ok);
  // PC03 is dropped for its empty card and PC04 for its missing address. The empty name stays, and
  // the numeric card 5 is turned into the text "5".
  ASSERT_EQ(hosts.records.size(), 3u);
  EXPECT_EQ(hosts.records[0].host, "PC01");
  EXPECT_EQ(hosts.records[0].ip, "10.0.0.1");
  EXPECT_EQ(hosts.records[0].card, "A001");
  EXPECT_EQ(hosts.records[0].stamp, 0);
  EXPECT_EQ(hosts.records[1].host, "");
  EXPECT_EQ(hosts.records[2].card, "5");
}

TEST(PubwinFrame, BodyFailuresAreTold) {
  // The brackets balance, so it is the depth of 5000 alone that makes this count as unreadable.
  const std::string kDeep = std::string(5000, '[') + std::string(5000, ']');
  const struct {
    std::string body;
    PubwinHosts::Status status;
  } kCases[] = {
      {"", PubwinHosts::Status::NotJson},
      {"not json", PubwinHosts::Status::NotJson},
      {kDeep, PubwinHosts::Status::NotJson},
      {"{}", PubwinHosts::Status::Ok},
      {R"({"body":[]})", PubwinHosts::Status::Ok},
      {R"({"body":{"a":{"ip":"1.1.1.1","card_id":"x"}}})", PubwinHosts::Status::WrongType},
      {R"({"body":"text"})", PubwinHosts::Status::WrongType},
      {R"({"body":[5]})", PubwinHosts::Status::WrongType},
      {R"({"body":[{"ip":["10.0.0.1"],"card_id":"x"}]})", PubwinHosts::Status::WrongType},
      {R"([1,2])", PubwinHosts::Status::WrongType},
  };
  for (const auto& c : kCases) {
    const PubwinHosts hosts = ParsePubwinHosts(c.body);
    EXPECT_EQ(hosts.status, c.status) << c.body.substr(0, 40);
    EXPECT_TRUE(hosts.records.empty());
    // Only a wrong type carries an error text. Unreadable JSON is told by the status alone, and a
    // missing "body" member is a valid answer with no hosts.
    EXPECT_EQ(hosts.error.empty(), c.status != PubwinHosts::Status::WrongType);
  }
}

}  // namespace

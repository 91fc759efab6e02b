#include "service/adapters/charge_adapter.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "platform/fake_env.h"
#include "service/adapters/connection_marker.h"
#include "service/adapters/extend_connector.h"
#include "service/adapters/host_info.h"
#include "service/adapters/online_computers.h"
#include "service/link/net_websocket_client.h"
#include "tests/adapters/adapter_site.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Pins the JSON byte for byte, because later tests use this builder for their own expectations.
// Members come out in alphabetical order and UTF-8 names stay unescaped. In Base64 "card-1"
// becomes "Y2FyZC0x", while an empty card stays empty.
TEST(HostInfoMessage, CardsInBase64OrUnchangedWithSortedMembers) {
  const std::vector<HostRecord> records = {{"PC01", "10.0.0.1", "card-1", 0},
                                           {"\xE5\x89\x8D\xE5\x8F\xB0", "10.0.0.2", "", 0}};
  EXPECT_EQ(BuildHostInfoMessage(ChargePlatform::Extend, "10.0.0.9", records, CardEncoding::Base64),
            "{\"data\":{\"class\":1,\"machines\":[{\"card\":\"Y2FyZC0x\",\"host\":\"PC01\",\"ip\":"
            "\"10.0.0.1\"},{\"card\":\"\",\"host\":\"\xE5\x89\x8D\xE5\x8F\xB0\",\"ip\":\"10.0.0.2\"}]},"
            "\"sender\":{\"id\":\"2009\",\"ip\":\"10.0.0.9\"},\"type\":\"chhost\"}");
  // An empty sender address stays in the message as an empty string, and Raw leaves "card-1" as it
  // is.
  EXPECT_EQ(BuildHostInfoMessage(ChargePlatform::Yuren11, "", {records[0]}, CardEncoding::Raw),
            "{\"data\":{\"class\":5,\"machines\":[{\"card\":\"card-1\",\"host\":\"PC01\",\"ip\":"
            "\"10.0.0.1\"}]},\"sender\":{\"id\":\"2009\",\"ip\":\"\"},\"type\":\"chhost\"}");
  // Without records "machines" is an empty array, not null or left out.
  EXPECT_EQ(BuildHostInfoMessage(ChargePlatform::TongLian, "1.2.3.4", {}, CardEncoding::Raw),
            "{\"data\":{\"class\":6,\"machines\":[]},\"sender\":{\"id\":\"2009\",\"ip\":\"1.2.3.4\"},"
            "\"type\":\"chhost\"}");
}

// An adapter on a charge.conf of the test's own, collecting what it posts.
// A "/chargeCardInfo" body.
std::string CardBody(const std::string& host, const std::string& ip, const std::string& card) {
  return R"({"hostName":")" + host + R"(","hostIp":")" + ip + R"(","cardNumMd5":")" + card + "\"}";
}

// One pushed body, what becomes of it and its log line (null: none).
struct CardCase {
  std::string body;
  ChargeCardResult result;
  const char* line;
};

class AdapterTest : public ::testing::Test {
 protected:
  // A fixed start time makes the age of a record depend on advance() alone.
  AdapterTest() { mEnv.setWall(1'800'000'000); }

  void writeConf(const std::string& text) { testing_support::WriteChargeConf(mConfDir.path(), text); }
  // Pushes each body; each gets its result and at most its one log line.
  void pushCards(ChargeAdapter& adapter, const std::vector<CardCase>& cases) {
    for (const CardCase& c : cases) {
      const auto before = mLog.messages().size();
      EXPECT_EQ(adapter.putChargeCard(c.body), c.result) << c.body;
      ASSERT_EQ(mLog.messages().size(), before + (c.line ? 1 : 0)) << c.body;
      if (c.line) {
        EXPECT_EQ(mLog.last(), c.line);
      }
    }
  }
  std::unique_ptr<ChargeAdapter> makeAdapter() {
    AdapterContext context = testing_support::SiteContext(mConfDir.path(), mRuntime.path(), &mOutbox);
    context.localIp = "10.0.0.9";
    context.onlineComputers = &mOnline;
    context.env = &mEnv;
    return std::make_unique<ChargeAdapter>(std::move(context));
  }
  bool markerHeldByUs() { return testing_support::ChargeMarkerHeld(mRuntime.path()); }
  // Puts a computer on line in the table the TongLian report draws on, as
  // an on/off message from the link does.
  void putOnline(const std::string& host, const std::string& ip, const std::string& card) {
    mOnline.applyOnOffComputers(R"({"data":{"list":[{"flag":0,"pc_name":")" + host +
                                R"(","ip":")" + ip + R"(","member_code":")" + card + R"("}]}})");
  }

  platform::FakeEnv mEnv;
  testing_support::LogCapture mLog{&mEnv};
  testing_support::TempDir mConfDir;
  testing_support::TempDir mRuntime;
  std::vector<std::string> mPosted;
  testing_support::FunctionOutbox mOutbox = testing_support::ListOutbox(&mPosted);
  OnlineComputers mOnline;
};

TEST_F(AdapterTest, UnknownClassWarnsAtStartPollAndCloseWithoutACloseLine) {
  writeConf("[config]\nclass=7\n");
  auto adapter = makeAdapter();
  adapter->start();
  adapter->poll();
  adapter->poll();
  adapter->close();
  // One warning from start(), one from each of the two polls and one from close() make four.
  EXPECT_EQ(mLog.count("[Warning] unknown charge platform."), 4);
  EXPECT_EQ(mLog.count("close charge adapter"), 0);
  EXPECT_EQ(adapter->platform(), ChargePlatform::None);
  EXPECT_TRUE(mPosted.empty());
}

TEST_F(AdapterTest, PushedRecordsExpireAfterFortyFiveSeconds) {
  writeConf("[config]\nclass=5\n");
  auto adapter = makeAdapter();
  adapter->start();
  EXPECT_EQ(mLog.count("[Info] charge adapter[Yr11] connect okay."), 1);
  EXPECT_TRUE(markerHeldByUs());
  // The last member is 0 in both records, so it cannot tell them apart: the adapter has to time
  // each one from its arrival. The limit of 45 s then falls between the two ages at the poll.
  adapter->putCardRecord({"PC-OLD", "10.0.0.1", "old-digest", 0});
  mEnv.advance(2s);
  adapter->putCardRecord({"PC-NEW", "10.0.0.2", "new-digest", 0});
  mEnv.advance(44s);  // PC-OLD is 46 s old now, PC-NEW 44 s
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_EQ(mPosted[0], BuildHostInfoMessage(ChargePlatform::Yuren11, "10.0.0.9",
                                             {{"PC-NEW", "10.0.0.2", "new-digest", 0}},
                                             CardEncoding::Raw));
  EXPECT_EQ(mLog.count("[Info] send no base64 host info:" + mPosted[0] + "."), 1);
  adapter->close();
  EXPECT_FALSE(markerHeldByUs());
  EXPECT_EQ(mLog.last(), "[Info] close charge adapter[yuren11.0].");
}

TEST_F(AdapterTest, ChargeCardBodiesOnYuren11) {
  writeConf("[config]\nclass=5\n");
  auto adapter = makeAdapter();
  adapter->start();
  const std::vector<CardCase> cases = {
      {R"({"hostName":"PC01","hostIp":"10.0.0.1","cardNumMd5":"first"})", ChargeCardResult::Stored, nullptr},
      {R"({"hostName":"","hostIp":"10.0.0.3","cardNumMd5":"nameless"})", ChargeCardResult::Stored, nullptr},
      {"{not json", ChargeCardResult::Unreadable, "[Error] charge adapter charge card parse failed."},
      {R"({"hostName":{},"hostIp":"10.0.0.2","cardNumMd5":"x"})", ChargeCardResult::Unreadable,
       "[Error] charge adapter charge card parse exception."},
      {R"(["PC09"])", ChargeCardResult::Unreadable, "[Error] charge adapter charge card parse exception."},
  };
  pushCards(*adapter, cases);
  mEnv.advance(30s);
  EXPECT_EQ(adapter->putChargeCard(R"({"hostName":"PC01","hostIp":"10.0.0.9","cardNumMd5":"second"})"),
            ChargeCardResult::Stored);
  mEnv.advance(20s);  // the first push is 50 s old, the second 20 s
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_EQ(mPosted[0], BuildHostInfoMessage(ChargePlatform::Yuren11, "10.0.0.9",
                                             {{"PC01", "10.0.0.9", "second", 0}}, CardEncoding::Raw));
}

// Unparsable text gives Ignored without a log line here, whereas class 5 would log a failed parse.
// That shows the platform is checked before the body is read.
TEST_F(AdapterTest, ChargeCardOnAnotherPlatformIsNeitherParsedNorStored) {
  writeConf("[config]\nclass=6\n");
  auto adapter = makeAdapter();
  adapter->start();
  const auto before = mLog.messages().size();
  EXPECT_EQ(adapter->putChargeCard("{not json"), ChargeCardResult::Ignored);
  EXPECT_EQ(adapter->putChargeCard(R"({"hostName":"PC01","hostIp":"10.0.0.1","cardNumMd5":"d"})"),
            ChargeCardResult::Ignored);
  EXPECT_EQ(mLog.messages().size(), before);
  adapter->close();
  // The same adapter starts again on class 5, which does report pushed records. Had the valid body
  // above been kept, PC01 would show up in this report; the empty array proves it was not.
  writeConf("[config]\nclass=5\n");
  adapter->start();
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_NE(mPosted[0].find("\"machines\":[]"), std::string::npos) << mPosted[0];
}

TEST_F(AdapterTest, ChargeCardFieldsOverTheirBoundsAreRefusedAndNothingStored) {
  writeConf("[config]\nclass=5\n");
  auto adapter = makeAdapter();
  adapter->start();
  const std::string longest(64, 'n');
  const std::string wide = "\xE5\x89\x8D" + std::string(63, 'n');  // 64 characters, 66 bytes
  const auto body = CardBody;
  const std::vector<CardCase> cases = {
      {body(longest, "10.0.0.1", longest), ChargeCardResult::Stored, nullptr},
      {body(wide, "10.0.0.2", "c"), ChargeCardResult::Stored, nullptr},
      {body(longest + "n", "10.0.0.3", "c"), ChargeCardResult::Refused,
       "[Warning] charge adapter charge card refused: hostName over 64 characters."},
      {body("PC03", "10.0.0.3", longest + "c"), ChargeCardResult::Refused,
       "[Warning] charge adapter charge card refused: cardNumMd5 over 64 characters."},
      {body("PC04", "10.0.0.256", "c"), ChargeCardResult::Refused,
       "[Warning] charge adapter charge card refused: hostIp is not an IPv4 address."},
      {body("PC05", "fe80::1", "c"), ChargeCardResult::Refused,
       "[Warning] charge adapter charge card refused: hostIp is not an IPv4 address."},
      {R"({"hostName":"PC06","cardNumMd5":"c"})", ChargeCardResult::Refused,
       "[Warning] charge adapter charge card refused: hostIp is not an IPv4 address."},
  };
  pushCards(*adapter, cases);
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_EQ(mPosted[0], BuildHostInfoMessage(ChargePlatform::Yuren11, "10.0.0.9",
                                             {{longest, "10.0.0.1", longest, 0}, {wide, "10.0.0.2", "c", 0}},
                                             CardEncoding::Raw));
}

// A member that is not UTF-8 would make every later host report one that
// the link refuses: such a record is refused whole.
TEST_F(AdapterTest, ChargeCardFieldsThatAreNotUtf8AreRefusedAndNothingStored) {
  writeConf("[config]\nclass=5\n");
  auto adapter = makeAdapter();
  adapter->start();
  const auto body = CardBody;
  const std::string chinese = "\xE5\x89\x8D\xE5\x8F\xB0";  // valid: stored
  const std::vector<CardCase> cases = {
      {body(chinese, "10.0.0.1", "c"), ChargeCardResult::Stored, nullptr},
      {body("gr\xFC\xDF", "10.0.0.2", "c"), ChargeCardResult::Refused,
       "[Warning] charge adapter charge card refused: hostName is not UTF-8."},
      {body("PC03", "10.0.0.3", "\xC0\xAF"), ChargeCardResult::Refused,
       "[Warning] charge adapter charge card refused: cardNumMd5 is not UTF-8."},
      {body("PC04", "10.0.0.4\xFF", "c"), ChargeCardResult::Refused,
       "[Warning] charge adapter charge card refused: hostIp is not UTF-8."},
      // The reader turns a lone escaped surrogate into its three bytes.
      {body("PC05", "10.0.0.5", "\\udc00"), ChargeCardResult::Refused,
       "[Warning] charge adapter charge card refused: cardNumMd5 is not UTF-8."},
      {body("PC06\xE5\x89", "10.0.0.6", "c"), ChargeCardResult::Refused,
       "[Warning] charge adapter charge card refused: hostName is not UTF-8."},
  };
  pushCards(*adapter, cases);
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_EQ(mPosted[0], BuildHostInfoMessage(ChargePlatform::Yuren11, "10.0.0.9",
                                             {{chinese, "10.0.0.1", "c", 0}}, CardEncoding::Raw));
  EXPECT_TRUE(IsValidUtf8(mPosted[0]));
}

// The clock stands still while the table fills, so all 1024 records, PC0 to PC1023, have the same
// age and none can expire early. PC1024 is then the first host too many.
TEST_F(AdapterTest, ChargeCardTableHoldsAtMost1024HostsUntilOldOnesExpire) {
  writeConf("[config]\nclass=5\n");
  auto adapter = makeAdapter();
  adapter->start();
  auto push = [&](int host, const char* card) {
    return adapter->putChargeCard(R"({"hostName":"PC)" + std::to_string(host) +
                                  R"(","hostIp":"10.0.0.1","cardNumMd5":")" + card + "\"}");
  };
  for (int host = 0; host < 1024; ++host) ASSERT_EQ(push(host, "c"), ChargeCardResult::Stored);
  EXPECT_EQ(push(1024, "c"), ChargeCardResult::Refused);
  EXPECT_EQ(mLog.last(), "[Warning] charge adapter charge card refused: 1024 records held.");
  // Replacing PC7 does not raise the number of records, so a full table has to allow it. A check
  // of the size before the lookup of the host would refuse it.
  EXPECT_EQ(push(7, "again"), ChargeCardResult::Stored);  // a known host still replaces its record
  mEnv.advance(46s);
  // No poll() comes between the advance and this push, so putChargeCard itself has to drop expired
  // records before it applies the limit. At 46 s all the old ones are over the 45 s.
  EXPECT_EQ(push(1024, "c"), ChargeCardResult::Stored);  // the old ones made room
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_EQ(mPosted[0], BuildHostInfoMessage(ChargePlatform::Yuren11, "10.0.0.9",
                                             {{"PC1024", "10.0.0.1", "c", 0}}, CardEncoding::Raw));
}

// The largest report the pushed records can make: 1024 records whose texts
// are as long as allowed and each character escaped in the JSON text.
TEST(HostInfoMessage, LargestPushedReportFitsOneLinkMessage) {
  const std::string worst(ChargeAdapter::kCardFieldChars, '\x01');
  const std::vector<HostRecord> records(ChargeAdapter::kMaxCardRecords,
                                        HostRecord{worst, "255.255.255.255", worst, 0});
  const std::size_t raw = BuildHostInfoMessage(ChargePlatform::Yuren11, "255.255.255.255", records,
                                               CardEncoding::Raw).size();
  // Guards the premise of the test: 1024 records with two texts of 64 characters at six bytes each
  // are 786432 bytes before names and punctuation. If the limits shrank or the escaping changed,
  // the check below would no longer measure this worst case.
  EXPECT_GT(raw, 1024u * 2 * 64 * 6);  // every character escaped
  EXPECT_LT(raw, NetWebSocketClient::kMaxTextBytes);
}

TEST_F(AdapterTest, TongLianReportsTheOnlineTableUnchanged) {
  writeConf("[config]\nclass=6\n");
  putOnline("PC01", "10.0.0.1", "card+/=");
  auto adapter = makeAdapter();
  adapter->start();
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_NE(mPosted[0].find("\"card\":\"card+/=\""), std::string::npos);
  EXPECT_EQ(mLog.count("[Info] start charge adapter[TongLian]."), 1);
  adapter.reset();  // closes
  EXPECT_EQ(mLog.last(), "[Info] close charge adapter[tonglian].");
}

TEST_F(AdapterTest, LongReportIsPostedWholeAndLoggedCut) {
  writeConf("[config]\nclass=6\n");
  putOnline("PC01", "10.0.0.1", std::string(7000, 'c'));
  auto adapter = makeAdapter();
  adapter->start();
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_GT(mPosted[0].size(), 7000u);
  EXPECT_EQ(mLog.count("send no base64 host info:" + mPosted[0].substr(0, 6144) + "."), 1);
}

// The two directions differ on purpose in this check: a second set(true) adds no line, while each
// set(false) logs the failure again, even when the marker is already down. Going down also deletes
// the file.
TEST_F(AdapterTest, MarkerGoesUpOnceAndEveryDownIsLogged) {
  ConnectionMarker marker(mRuntime.path() / "ChargeConn");
  marker.set(true, "charge adapter connect okay.");
  marker.set(true, "charge adapter connect okay.");
  EXPECT_TRUE(markerHeldByUs());
  marker.set(false, "");
  marker.set(false, "");
  EXPECT_FALSE(markerHeldByUs());
  EXPECT_FALSE(std::filesystem::exists(mRuntime.path() / "ChargeConn"));
  EXPECT_EQ(mLog.count("[Info] charge adapter connect okay."), 1);
  EXPECT_EQ(mLog.count("[Error] charge adapter connect failed."), 2);
}

TEST_F(AdapterTest, MarkerStateChangesOnlyWhenUpChanges) {
  ConnectionMarker marker(mRuntime.path() / "ChargeConn", &mEnv);
  EXPECT_FALSE(marker.state().up);
  EXPECT_FALSE(marker.state().since.has_value());
  marker.set(false, "");  // down while never up: no change
  EXPECT_FALSE(marker.state().since.has_value());
  marker.set(true, "okay.");
  // The fake clock moves only through advance(), so this is exactly the time set(true) recorded.
  const auto upAt = mEnv.wallNow();
  mEnv.advance(std::chrono::seconds(10));
  marker.set(true, "okay.");
  EXPECT_TRUE(marker.state().up);
  // The repeated set(true) came 10 s later and must not move the start of the up state.
  EXPECT_EQ(marker.state().since, upAt);
  marker.remove();
  EXPECT_FALSE(marker.state().up);
  // remove() counts as a change from up to down, so since now holds the later time, 10 s after
  // upAt.
  EXPECT_EQ(marker.state().since, mEnv.wallNow());
}

// A class number for charge.conf with the platform and up state that status() must show once the
// adapter has started.
struct BillingStatusCase {
  int platformClass;
  ChargePlatform platform;
  bool up;
};

// An unknown class behaves as never up: no start time and no report, even after a poll. The
// optional values are therefore compared with c.up instead of being tested in separate branches.
TEST_F(AdapterTest, StatusShowsTheRunningPlatformAndItsLastReport) {
  const BillingStatusCase cases[] = {
      {6, ChargePlatform::TongLian, true},
      {5, ChargePlatform::Yuren11, true},
      {7, ChargePlatform::None, false},
  };
  for (const auto& c : cases) {
    writeConf("[config]\nclass=" + std::to_string(c.platformClass) + "\n");
    auto adapter = makeAdapter();
    EXPECT_FALSE(adapter->status().up);
    adapter->start();
    BillingStatus status = adapter->status();
    EXPECT_EQ(status.platform, c.platform) << c.platformClass;
    EXPECT_EQ(status.up, c.up) << c.platformClass;
    EXPECT_EQ(status.since.has_value(), c.up) << c.platformClass;
    EXPECT_FALSE(status.lastReport.has_value());
    // Separates the time of the report from the time of the start, so a lastReport filled with the
    // start time would fail below.
    mEnv.advance(std::chrono::seconds(30));
    adapter->poll();
    // Only a running platform reports.
    EXPECT_EQ(adapter->status().lastReport.has_value(), c.up) << c.platformClass;
    if (c.up) {
      EXPECT_EQ(*adapter->status().lastReport, mEnv.wallNow());
    }
    adapter->close();
    status = adapter->status();
    // After close() the status names no platform, although charge.conf still holds the class.
    EXPECT_EQ(status.platform, ChargePlatform::None);
    EXPECT_FALSE(status.up);
  }
}

// Another user's FIFO under the marker's name once hung the start: it is
// refused with a line naming it, and stays as it was.
TEST_F(AdapterTest, MarkerNameTakenByAFifoIsRefusedWithItsPath) {
  const auto path = mRuntime.path() / "ChargeConn";
  ASSERT_TRUE(testing_support::MakeFifo(path));
  ConnectionMarker marker(path);
  marker.set(true, "charge adapter connect okay.");
  EXPECT_EQ(mLog.count("[Error] charge adapter connection marker " + path.string() +
                       " is not a regular file, refused."),
            1);
  EXPECT_EQ(mLog.count("[Info] charge adapter connect okay."), 0);
  // Going down deletes a marker file the marker put up itself, so this call checks that a FIFO it
  // refused is left in place.
  marker.set(false, "");
  EXPECT_TRUE(std::filesystem::is_fifo(path));
}

// The host-info answer of the SDK, fed straight to its callback.
class HostInfoAnswerTest : public AdapterTest {
 protected:
  void SetUp() override {
    writeConf("[config]\nclass=6\n");  // any platform without the SDK
    mAdapter = makeAdapter();
    mAdapter->start();
  }
  void answer(std::uint32_t code, const char* text) {
    // Passes the adapter as the HostInfoSink the callback reports to, so an answer ends in the
    // adapter's log or in mPosted without a request before it.
    ExtendConnector::onHostInfo(code, text, static_cast<HostInfoSink*>(mAdapter.get()));
  }
  std::unique_ptr<ChargeAdapter> mAdapter;
};

TEST_F(HostInfoAnswerTest, FailuresAreLoggedAndSendNothing) {
  // Nesting beyond the reader's depth limit must not escape the C callback.
  const std::string kDeep = std::string(2000, '[') + std::string(2000, ']');
  // Holds plain pointers to the texts, among them kDeep's, so kDeep has to live as long as this
  // table.
  const std::pair<std::pair<std::uint32_t, const char*>, std::string> kCases[] = {
      {{10, "{}"}, "[Error] charge apdater[extend] get host info failed:10."},
      {{0x50000001, nullptr}, "[Error] charge apdater[extend] get host info failed:1342177281."},
      {{0, "not json"}, "[Error] charge apdater[extend] parse host info failed."},
      {{0, nullptr}, "[Error] charge apdater[extend] parse host info failed."},
      {{0, R"({"data":{"error":3}})"}, "[Error] charge adapter[extend] get host info failed:3."},
      {{0, R"({"data":{"error":0,"infos":{"a":1}}})"}, "[Error] charge adapter[extend] parse exception."},
      {{0, R"({"data":{"infos":[{"pcName":[1],"ip":"1.1.1.1"}]}})"},
       "[Error] charge adapter[extend] parse exception."},
      {{0, R"({"data":{"error":"x"}})"}, "[Error] charge adapter[extend] parse exception."},
      {{0, R"([1])"}, "[Error] charge adapter[extend] parse exception."},
      {{0, kDeep.c_str()}, "[Error] charge apdater[extend] parse host info failed."},
  };
  for (const auto& [call, line] : kCases) {
    answer(call.first, call.second);
    // A null text is replaced for the failure message, because streaming a null char pointer is
    // undefined.
    EXPECT_EQ(mLog.last(), line) << (call.second ? call.second : "null");
  }
  EXPECT_TRUE(mPosted.empty());
}

// Only an empty name or address drops a computer: PC04 has no cardNum and is still reported, with
// an empty card. The cards go out in Base64, "123" as "MTIz", though the same platform posts them
// raw from poll().
TEST_F(HostInfoAnswerTest, ComputersWithoutNameOrAddressAreSkipped) {
  answer(0, R"({"data":{"error":0,"infos":[
      {"pcName":"PC01","ip":"10.0.0.1","cardNum":"123"},
      {"pcName":"","ip":"10.0.0.2","cardNum":"456"},
      {"pcName":"PC03","ip":"","cardNum":"789"},
      {"pcName":"PC04","ip":"10.0.0.4"}]}})");
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_EQ(mPosted[0], BuildHostInfoMessage(ChargePlatform::TongLian, "10.0.0.9",
                                             {{"PC01", "10.0.0.1", "123", 0},
                                              {"PC04", "10.0.0.4", "", 0}},
                                             CardEncoding::Base64));
  // An answer without infos, or without data at all, is no failure: each posts a report with no
  // machines. With the first answer that makes three posts and three log lines.
  answer(0, R"({"data":{"error":0}})");
  answer(0, "{}");
  ASSERT_EQ(mPosted.size(), 3u);
  EXPECT_NE(mPosted[2].find("\"machines\":[]"), std::string::npos);
  EXPECT_EQ(mLog.count("[Info] send host info:"), 3);
}

}  // namespace

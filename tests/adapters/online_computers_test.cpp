/*
 * Feeds JSON messages about computers going on and off to OnlineComputers and checks the table and
 * the log they leave behind. Most of the work is a table of cases run by one parameterised test:
 * the messages are applied in order, then the snapshot is turned into text and compared along with
 * the logged lines. A separate test reads snapshots while another thread writes.
 */
#include "service/adapters/online_computers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// The argument is pasted in as raw JSON and need not be an array, which lets a case send a list of
// the wrong type.
std::string Message(const std::string& list) {
  return R"({"type":"tl","event":"onoffcomputer","data":{"list":)" + list + "}}";
}

std::string Describe(const std::vector<HostRecord>& records) {
  std::string text;
  for (const HostRecord& record : records) {
    text += record.host + "|" + record.ip + "|" + record.card + "|" + std::to_string(record.stamp) + ";";
  }
  return text;
}

enum class Outcome { Applied, Throws };

struct Case {
  const char* name;
  std::vector<std::string> messages;  // applied in order; only the last may throw
  Outcome outcome;
  std::string table;                  // Describe() of the snapshot afterwards
  std::vector<std::string> logLines;  // every line logged, in order
};

// GoogleTest finds this by its name and prints the case's name instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class OnlineComputersTest : public ::testing::TestWithParam<Case> {
 protected:
  testing_support::LogCapture mLog;
  OnlineComputers mTable;
};

TEST_P(OnlineComputersTest, AppliesTheListInOrder) {
  const Case& c = GetParam();
  // Applies all messages but the last. Writing i + 1 on the left avoids subtracting from an
  // unsigned size.
  for (std::size_t i = 0; i + 1 < c.messages.size(); ++i) mTable.applyOnOffComputers(c.messages[i]);
  if (c.outcome == Outcome::Throws) {
    EXPECT_ANY_THROW(mTable.applyOnOffComputers(c.messages.back()));
  } else {
    EXPECT_NO_THROW(mTable.applyOnOffComputers(c.messages.back()));
  }
  // Checked after a throw as well: elements handled before the bad one stay in the table.
  EXPECT_EQ(Describe(mTable.snapshot()), c.table);
  EXPECT_EQ(mLog.messages(), c.logLines);
}

// The address is padded with zeros on purpose; it has to come out as 192.168.1.5.
const std::string kPc1On = R"({"flag":0,"pc_name":"PC01","ip":"192.168.001.005","member_code":"M-1"})";

// Some rules show only in the data. A missing flag counts as on. An off removes by name, even when
// its address differs from the stored one. "10.0..1" has three parts because the empty one does
// not count; it is logged and the entry kept without an address, whereas a part that is no number
// throws. Capitals sort before small letters, so PC-Z precedes pc-a. The case names become test
// names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnlineComputersTest,
    ::testing::Values(
        Case{"OnNormalisesTheAddressAndKeepsTheCode", {Message("[" + kPc1On + "]")}, Outcome::Applied,
             "PC01|192.168.1.5|M-1|0;", {}},
        Case{"OnAgainReplacesTheEntry",
             {Message("[" + kPc1On + "]"),
              Message(R"([{"flag":0,"pc_name":"PC01","ip":"10.0.0.7","member_code":"M-2"}])")},
             Outcome::Applied, "PC01|10.0.0.7|M-2|0;", {}},
        Case{"OffRemovesAndAnUnknownOffIsSilent",
             {Message("[" + kPc1On + R"(,{"flag":0,"pc_name":"PC02","ip":"10.0.0.2"}])"),
              Message(R"([{"flag":1,"pc_name":"PC01","ip":"10.0.0.1"},{"flag":1,"pc_name":"PC09","ip":"10.0.0.9"}])")},
             Outcome::Applied, "PC02|10.0.0.2||0;", {}},
        Case{"TableIsInByteOrderOfNames",
             {Message(R"([{"pc_name":"pc-b","ip":"1.1.1.2"},{"pc_name":"PC-Z","ip":"1.1.1.3"},)"
                      R"({"pc_name":"pc-a","ip":"1.1.1.1"}])")},
             Outcome::Applied, "PC-Z|1.1.1.3||0;pc-a|1.1.1.1||0;pc-b|1.1.1.2||0;", {}},
        Case{"UnknownFlagIsLoggedAndSkipped",
             {Message(R"([{"flag":2,"pc_name":"PC01","ip":"10.0.0.1"},{"flag":0,"pc_name":"PC02","ip":"10.0.0.2"}])")},
             Outcome::Applied, "PC02|10.0.0.2||0;",
             {"[Error] tonglian chadapter message onoff_flag error."}},
        Case{"FlagAsTextEndsTheMessageKeepingEarlierElements",
             {Message("[" + kPc1On + R"(,{"flag":"1","pc_name":"PC01","ip":"10.0.0.1"},)"
                      R"({"flag":0,"pc_name":"PC03","ip":"10.0.0.3"}])")},
             Outcome::Throws, "PC01|192.168.1.5|M-1|0;", {}},
        Case{"AddressPartThatIsNoNumberEndsTheMessage",
             {Message("[" + kPc1On + R"(,{"flag":0,"pc_name":"PC02","ip":"10.0.x.2"}])")}, Outcome::Throws,
             "PC01|192.168.1.5|M-1|0;", {}},
        Case{"AddressOfThreePartsIsLoggedAndKeptEmpty",
             {Message(R"([{"flag":0,"pc_name":"PC01","ip":"10.0..1","member_code":"M"}])")},
             Outcome::Applied, "PC01||M|0;", {"[Error] IpFormat IP error: 10.0..1."}},
        Case{"ListAsAnObjectEndsTheMessage", {Message(R"({"a":{"flag":0,"pc_name":"PC01"}})")},
             Outcome::Throws, "", {}},
        Case{"NoListChangesNothingSilently", {R"({"type":"tl","event":"onoffcomputer","data":{}})"},
             Outcome::Applied, "", {}},
        Case{"NotJsonIsLogged", {"{not json"}, Outcome::Applied, "",
             {"[Error] parse tonglian chadapter message failed."}},
        Case{"NestingBeyondTheReadersLimitIsNotJson",
             {std::string(5000, '[') + std::string(5000, ']')}, Outcome::Applied, "",
             {"[Error] parse tonglian chadapter message failed."}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Address and member code carry the same number, so an entry read halfway through an update would
// show two different ones.
TEST(OnlineComputers, SnapshotsWhileAnotherThreadAppliesSeeWholeEntries) {
  OnlineComputers table;
  std::thread writer([&] {
    // The remainder keeps the last part of the address between 0 and 199, and the same name each
    // time makes every message replace the one entry.
    for (int i = 0; i < 500; ++i) {
      table.applyOnOffComputers(Message(R"([{"flag":0,"pc_name":"PC01","ip":"10.0.0.)" +
                                        std::to_string(i % 200) + R"(","member_code":"M)" +
                                        std::to_string(i % 200) + R"("}])"));
    }
  });
  for (int i = 0; i < 500; ++i) {
    // The table may still be empty in the first rounds; the inner loop then checks nothing.
    for (const HostRecord& record : table.snapshot()) {
      // Dropping the leading M leaves the number: M57 must come with 10.0.0.57.
      ASSERT_EQ("10.0.0." + record.card.substr(1), record.ip);
    }
  }
  // Joined before the last check, so all 500 messages are in by then and have left a single entry.
  writer.join();
  EXPECT_EQ(table.snapshot().size(), 1u);
}

}  // namespace

/*
 * Runs command lines through SimOptions and compares every target variable with what it should
 * hold afterwards, whether or not reading succeeded. ReadLine binds one option of each kind to the
 * fields of a Read, and the table gives the words and the expected fields.
 */
#include "sim/sim_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The starting values differ from zero and empty where possible, so a field that was wrongly reset
// can be told from one left alone.
struct Read {
  bool ok = false;
  std::string address = "127.0.0.1";
  std::uint16_t port = 7;
  std::string text = "default";
  std::vector<std::string> texts;
  std::chrono::milliseconds millis{5};
};

// Puts a program name in front, as in a real argv. The options write through pointers into the
// local Read, so reading must finish before it is returned.
Read ReadLine(std::vector<const char*> words) {
  Read read;
  kqsim::SimOptions options;
  options.addListen(&read.address, &read.port);
  options.addText("--text", &read.text);
  options.addTexts("--name", &read.texts);
  options.addMillis("--ms", &read.millis);
  words.insert(words.begin(), "sim");
  read.ok = options.read(static_cast<int>(words.size()), words.data());
  return read;
}

TEST(SimOptions, ReadsEachKindOfOptionAndRefusesWhatDoesNotFit) {
  using std::chrono::milliseconds;
  // A refused value leaves its target as it was: "h:65536" does not even change the address.
  // Options read before the failure keep their effect, as "--text a" before the unknown one shows.
  // The port follows the last colon, so "::1:0" gives address "::1" and port 0.
  const struct {
    const char* name;
    std::vector<const char*> words;
    bool ok;
    std::string address;
    std::uint16_t port;
    std::string text;
    std::vector<std::string> texts;
    milliseconds millis;
  } cases[] = {
      {"nothing keeps the defaults", {}, true, "127.0.0.1", 7, "default", {}, milliseconds(5)},
      {"every kind",
       {"--listen", "0.0.0.0:11138", "--text", "a b", "--name", "x", "--name", "y", "--ms", "20"},
       true, "0.0.0.0", 11138, "a b", {"x", "y"}, milliseconds(20)},
      {"the last of a single one counts", {"--text", "a", "--text", ""}, true, "127.0.0.1", 7, "",
       {}, milliseconds(5)},
      {"address with colons", {"--listen", "::1:0"}, true, "::1", 0, "default", {},
       milliseconds(5)},
      {"highest port", {"--listen", "h:65535"}, true, "h", 65535, "default", {}, milliseconds(5)},
      {"port too high", {"--listen", "h:65536"}, false, "127.0.0.1", 7, "default", {},
       milliseconds(5)},
      {"no port", {"--listen", "host"}, false, "127.0.0.1", 7, "default", {}, milliseconds(5)},
      {"port not a number", {"--listen", "h:x"}, false, "127.0.0.1", 7, "default", {},
       milliseconds(5)},
      {"millis not a number", {"--ms", "soon"}, false, "127.0.0.1", 7, "default", {},
       milliseconds(5)},
      {"unknown option", {"--text", "a", "--other", "b"}, false, "127.0.0.1", 7, "a", {},
       milliseconds(5)},
      {"value missing", {"--text"}, false, "127.0.0.1", 7, "default", {}, milliseconds(5)},
      {"bare word", {"text", "a"}, false, "127.0.0.1", 7, "default", {}, milliseconds(5)},
  };
  for (const auto& c : cases) {
    const Read read = ReadLine(c.words);
    // Fields are checked even when reading failed, since the table also states what a failure
    // leaves behind.
    EXPECT_EQ(read.ok, c.ok) << c.name;
    EXPECT_EQ(read.address, c.address) << c.name;
    EXPECT_EQ(read.port, c.port) << c.name;
    EXPECT_EQ(read.text, c.text) << c.name;
    EXPECT_EQ(read.texts, c.texts) << c.name;
    EXPECT_EQ(read.millis, c.millis) << c.name;
  }
}

}  // namespace

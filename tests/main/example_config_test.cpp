// The example settings shipped in the Windows zip and the Debian package:
// they parse as they are, and every setting is there, commented out, with
// the value it has when left out.
#include <cpptoml.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/settings.h"

namespace {

// The build supplies the path as a string literal, so the tests find the shipped files whatever
// directory they are run from.
const std::string kSource = KQ_SOURCE_DIR;
const char* const kExamples[] = {"/scripts/windows-install", "/packaging/deb"};

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// that itself.
std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The text with every commented "#key = value" line taken in.
std::string Uncommented(const std::string& text) {
  // Multiline makes ^ match at each line, not just at the start of the text. "#http_port = 1"
  // becomes "http_port = 1", while prose such as "# The port" stays a comment, as a space follows
  // its #.
  static const std::regex setting("^#([a-z_]+ = )", std::regex::multiline);
  return std::regex_replace(text, setting, "$1");
}

// Throws when the text is not valid TOML.
std::shared_ptr<cpptoml::table> Parse(const std::string& text) {
  std::istringstream input(text);
  return cpptoml::parser(input).parse();
}

TEST(ExampleConfig, EverySettingIsThereWithItsDefault) {
  for (const char* folder : kExamples) {
    SCOPED_TRACE(folder);
    const std::string text = ReadText(kSource + folder + "/config.toml");
    ASSERT_FALSE(text.empty());
    // The text is parsed as shipped first, since uncommenting could hide or cause an error of its
    // own.
    ASSERT_NO_THROW(Parse(text));
    const auto all = Parse(Uncommented(text));
    // A missing key reads as 0 and so fails the comparison with the default port.
    EXPECT_EQ(all->get_qualified_as<std::int64_t>("kqserver.transport").value_or(0),
              kDefaultRelayPort);
    EXPECT_TRUE(all->get_qualified_as<std::string>("config.ip"));
    const auto table = all->get_table("chadapter");
    ASSERT_TRUE(table);
    std::set<std::string> keys;
    for (const auto& entry : *table) keys.insert(entry.first);
    // Comparing whole sets catches a setting missing from the example as well as one that is not
    // listed here; the order in the file does not matter. A new setting has to be added here and
    // to both example files.
    EXPECT_EQ(keys, (std::set<std::string>{"ca_file", "cloud_url", "command_key_prefix",
                                           "control_allow", "http_port", "odbc_driver",
                                           "reconfirm_minutes", "runtime_dir", "sdk_access_key"}));
    const ServiceSettings defaults;
    EXPECT_EQ(*table->get_as<std::string>("cloud_url"), defaults.cloudUrl);
    EXPECT_EQ(*table->get_as<std::string>("command_key_prefix"), defaults.commandKeyPrefix);
    EXPECT_EQ(*table->get_as<std::int64_t>("http_port"), defaults.httpPort);
    EXPECT_EQ(*table->get_as<std::int64_t>("reconfirm_minutes"), defaults.reconfirmMinutes);
    EXPECT_EQ(*table->get_as<std::string>("ca_file"), defaults.caFile);
    EXPECT_TRUE(table->get_array_of<std::string>("control_allow")->empty());
    const auto launcher = all->get_table("kqvoice64");
    ASSERT_TRUE(launcher);
    EXPECT_TRUE(launcher->contains("voice_program"));
  }
}

TEST(ExampleChargeConf, EveryKeyIsThereCommentedOut) {
  for (const char* folder : kExamples) {
    SCOPED_TRACE(folder);
    const std::string text = ReadText(kSource + folder + "/charge.conf");
    ASSERT_NE(text.find("[config]\n"), std::string::npos);
    for (const char* key : {"class=1", "addr=", "port=11015", "mode=1", "database=", "user=",
                            "pwd="}) {
      // The newline and semicolon in front tie the key to the start of a commented line, so a
      // mention of "port=11015" within a sentence does not count.
      EXPECT_NE(text.find(std::string("\n;") + key), std::string::npos) << key;
    }
    // Nothing is set: the defaults are what the comments say.
    EXPECT_FALSE(std::regex_search(text, std::regex("^[a-z]+=", std::regex::multiline)));
  }
}

}  // namespace

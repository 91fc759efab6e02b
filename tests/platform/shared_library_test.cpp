// Shared libraries loaded by path, with our stand-in SDK library (which this
// test program is also linked against) as the library at hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

const fs::path kLibrary = KQ_SDK_LIBRARY;

TEST(SharedLibrary, LoadsTheFileNamedAndFindsItsFunctions) {
  platform::SharedLibrary library;
  std::string error;
  ASSERT_TRUE(library.open(kLibrary, &error)) << error;
  EXPECT_TRUE(library.loaded());
  // The same file as the one linked: the same functions.
  void* init = library.symbol("Extend_SDK_Init", &error);
  ASSERT_NE(init, nullptr) << error;
  EXPECT_EQ(init, platform::LinkedSymbol("Extend_SDK_Init"));
  EXPECT_EQ(library.symbol("NoSuchFunction", &error), nullptr);
  EXPECT_NE(error.find("NoSuchFunction"), std::string::npos) << error;

  library.close();
  EXPECT_FALSE(library.loaded());
  EXPECT_EQ(library.symbol("Extend_SDK_Init", &error), nullptr);
  EXPECT_EQ(error, "library not loaded");
}

TEST(SharedLibrary, RefusesWhatAnotherUserCouldHavePutThere) {
  TempDir dir;
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  fs::copy_file(kLibrary, open / "lib.so");
  fs::permissions(open, fs::perms::all);
  const fs::path closed = dir.path() / "closed";
  fs::create_directory(closed);
  fs::copy_file(kLibrary, closed / "lib.so");
  fs::permissions(closed / "lib.so", fs::perms::others_write, fs::perm_options::add);
  std::ofstream(dir.path() / "text.so") << "not a library";

  struct Case {
    fs::path path;
    const char* reason;  // a part of the error text
  };
  const Case cases[] = {
      {"libExtendSDK.so", "not an absolute path"},
      {dir.path() / "missing.so", "no such file"},
      {open / "lib.so", "may be written by any user"},
      {closed / "lib.so", "may be written by any user"},
      {dir.path() / "text.so", "text.so"},  // the loader's own reason names the file
  };
  for (const Case& c : cases) {
    platform::SharedLibrary library;
    std::string error;
    EXPECT_FALSE(library.open(c.path, &error)) << c.path;
    EXPECT_FALSE(library.loaded()) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
  }
}

TEST(LinkedSymbol, FindsOnlyWhatTheProgramHas) {
  EXPECT_NE(platform::LinkedSymbol("Extend_SDK_Init"), nullptr);
  EXPECT_EQ(platform::LinkedSymbol("Extend_SDK_NoSuchFunction"), nullptr);
}

}  // namespace

// Shared libraries loaded by path, with our stand-in SDK library (which this
// test program is also linked against) as the library at hand.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/library.h"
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

// Folders made for a case, whatever the umask: 0755 unless said.
fs::path Folder(const fs::path& path, fs::perms mode = fs::perms(0755)) {
  fs::create_directories(path);
  fs::permissions(path, mode);
  return path;
}

fs::path CopyOfLibrary(const fs::path& folder, fs::perms mode = fs::perms(0644)) {
  const fs::path file = folder / "lib.so";
  fs::copy_file(kLibrary, file);
  fs::permissions(file, mode);
  return file;
}

struct Placed {
  const char* name;
  fs::path path;
  const char* reason;  // a part of the error text; null: loaded
};

void ExpectOutcomes(const std::vector<Placed>& cases) {
  for (const Placed& c : cases) {
    platform::SharedLibrary library;
    std::string error;
    const bool opened = library.open(c.path, &error);
    if (c.reason == nullptr) {
      EXPECT_TRUE(opened) << c.name << ": " << error;
      continue;
    }
    EXPECT_FALSE(opened) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

TEST(SharedLibrary, RefusesAFileOrFolderOnItsWayThatOthersMayWrite) {
  TempDir dir;
  const fs::path groupFile = CopyOfLibrary(Folder(dir.path() / "a"), fs::perms(0664));
  const fs::path groupFolder = CopyOfLibrary(Folder(dir.path() / "b", fs::perms(0775)));
  const fs::path openAbove =
      CopyOfLibrary(Folder(Folder(dir.path() / "c", fs::perms(0777)) / "bin"));
  // Sticky, but the file's own folder: anyone may put a file there first.
  const fs::path stickyOwn = CopyOfLibrary(Folder(dir.path() / "d", fs::perms(01777)));
  // The real file is safe, but the name leading to it is not.
  const fs::path link = Folder(dir.path() / "e", fs::perms(0777)) / "lib.so";
  fs::create_symlink(CopyOfLibrary(Folder(dir.path() / "f")), link);
  const fs::path good = CopyOfLibrary(Folder(dir.path() / "g"));
  const fs::path goodLink = Folder(dir.path() / "h") / "lib.so";
  fs::create_symlink(good, goodLink);
  // A folder on the way is a symlink that anyone could point elsewhere.
  const fs::path openHolder = Folder(dir.path() / "i", fs::perms(0777));
  fs::create_directory_symlink(good.parent_path(), openHolder / "bin");

  ExpectOutcomes({
      {"group-writable file", groupFile, "may be written by its group"},
      {"group-writable folder", groupFolder, "may be written by its group"},
      {"folder above writable by anyone", openAbove, "/c may be written by any user"},
      {"sticky folder of its own", stickyOwn, "/d may be written by any user"},
      {"symlink in an open folder", link, "/e may be written by any user"},
      {"folder symlink in an open folder", openHolder / "bin" / "lib.so",
       "/i may be written by any user"},
      {"private folders", good, nullptr},
      {"symlink between private folders", goodLink, nullptr},
  });
}

TEST(SharedLibrary, RefusesAnotherUsersFileAndTakesRootsStickyFolderAbove) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner";
  constexpr uid_t kOther = 65534;  // "nobody"
  TempDir dir;
  const fs::path foreign = CopyOfLibrary(Folder(dir.path() / "a"));
  ASSERT_EQ(chown(foreign.c_str(), kOther, kOther), 0);
  const fs::path foreignFolder = CopyOfLibrary(Folder(dir.path() / "b"));
  ASSERT_EQ(chown(foreignFolder.parent_path().c_str(), kOther, kOther), 0);
  // Our own folder holds the symlink; the file it leads to is another user's.
  const fs::path link = Folder(dir.path() / "c") / "lib.so";
  fs::create_symlink(foreign, link);
  // Root's sticky folder above the library's own folder, as /tmp is.
  const fs::path underSticky =
      CopyOfLibrary(Folder(Folder(dir.path() / "d", fs::perms(01777)) / "bin"));
  // Another user's sticky folder is theirs to change.
  const fs::path underForeignSticky =
      CopyOfLibrary(Folder(Folder(dir.path() / "e", fs::perms(01777)) / "bin"));
  ASSERT_EQ(chown((dir.path() / "e").c_str(), kOther, kOther), 0);

  ExpectOutcomes({
      {"another user's file", foreign, "belongs to user 65534"},
      {"another user's folder", foreignFolder, "/b belongs to user 65534"},
      {"symlink to another user's file", link, "belongs to user 65534"},
      {"root's sticky folder above", underSticky, nullptr},
      {"another user's sticky folder above", underForeignSticky, "/e belongs to user 65534"},
  });
}

TEST(LinkedSymbol, FindsOnlyWhatTheProgramHas) {
  EXPECT_NE(platform::LinkedSymbol("Extend_SDK_Init"), nullptr);
  EXPECT_EQ(platform::LinkedSymbol("Extend_SDK_NoSuchFunction"), nullptr);
}

}  // namespace

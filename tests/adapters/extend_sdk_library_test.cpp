// The billing SDK library loaded at run time: a missing or incomplete
// library keeps the SDK's platform down with one clear line, and one put in
// place later is loaded at the next start.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "platform/fake_env.h"
#include "platform/library.h"
#include "platform/program.h"
#include "sdk/extend_sdk.h"
#include "service/adapters/charge_adapter.h"
#include "service/adapters/extend_billing_sdk.h"
#include "service/adapters/extend_sdk_loaded.h"
#include "tests/adapters/adapter_site.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Our stand-in and the library with only its first function.
#ifdef _WIN32
const fs::path kSdkLibrary = platform::ProgramFile().parent_path() / "ExtendSDK.dll";
const fs::path kPartialSdkLibrary = platform::ProgramFile().parent_path() / "kq_partial_sdk.dll";
#else
const fs::path kSdkLibrary = KQ_SDK_LIBRARY;
const fs::path kPartialSdkLibrary = KQ_PARTIAL_SDK_LIBRARY;
#endif

// Counts the connector's pauses: a close that calls the library pauses
// between its disconnect and its shutdown.
class PauseCountingEnv final : public platform::FakeEnv {
 public:
  // Counts first, then leaves the sleeping to the fake clock.
  void sleepFor(std::chrono::milliseconds duration) override {
    ++mPauses;
    FakeEnv::sleepFor(duration);
  }
  int pauses() const { return mPauses; }

 private:
  // Atomic because a sleep may come from a thread other than the one that reads the count.
  std::atomic<int> mPauses{0};
};

// Builds the complete expected line, so the tests also pin the path and the reason. For example,
// the reason "no such file" is followed directly by "; the platform stays down."
std::string MissingLine(const fs::path& file, const std::string& reason) {
  return "[Error] charge adapter[extend] cannot load the SDK library " + file.string() + ": " +
         reason + "; the platform stays down.";
}

// The separate flag tells a callback that delivered code 0 from one that never ran.
struct Outcome {
  std::uint32_t code = 0;
  bool called = false;
};

// The user pointer must be an Outcome that is still alive when the callback runs; the answer's
// text is ignored.
void OnOutcome(std::uint32_t code, const char*, void* user) {
  auto* outcome = static_cast<Outcome*>(user);
  outcome->code = code;
  outcome->called = true;
}

TEST(LoadedExtendSdk, WithoutTheLibraryTheSdkPlatformStaysDown) {
  TempDir home;
  TempDir runtime;
  PauseCountingEnv env;
  testing_support::LogCapture log(&env);
  std::vector<std::string> posted;
  testing_support::WriteChargeConf(home.path(), "[config]\nclass=1\n");
  testing_support::FunctionOutbox outbox = testing_support::ListOutbox(&posted);
  AdapterContext context = testing_support::SiteContext(home.path(), runtime.path(), &outbox);
  context.env = &env;
  const fs::path file = home.path() / LoadedExtendSdk::fileName();
  LoadedExtendSdk library(file);
  ExtendBillingSdk sdk(library);
  context.billingSdk = &sdk;
  ChargeAdapter adapter(std::move(context));

  adapter.start();
  EXPECT_EQ(adapter.platform(), ChargePlatform::Extend);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{MissingLine(file, "no such file"),
                                                      "[Info] start charge adapter[extend]."}));
  EXPECT_FALSE(sdk.connected());
  EXPECT_FALSE(fs::exists(runtime.path() / "ChargeConn"));
  // Polls and requests reach no library; a request still ends.
  adapter.poll();
  Outcome outcome;
  sdk.request("{\"type\":1,\"data\":{}}", &OnOutcome, &outcome, 3000);
  EXPECT_TRUE(outcome.called);
  EXPECT_EQ(outcome.code, kExtendNotConnected);

  adapter.close();
  EXPECT_EQ(env.pauses(), 0);
  EXPECT_EQ(log.last(), "[Info] close charge adapter[extend].");
  EXPECT_TRUE(posted.empty());
}

TEST(LoadedExtendSdk, ALibraryPutInPlaceLaterIsLoadedByTheNextBind) {
  TempDir dir;
  testing_support::LogCapture log;
  const fs::path file = dir.path() / LoadedExtendSdk::fileName();
  LoadedExtendSdk library(file);
  EXPECT_EQ(library.bind(), nullptr);
  EXPECT_EQ(library.bound(), nullptr);

  fs::copy_file(kSdkLibrary, file);
  const ExtendSdkEntry* entry = library.bind();
  ASSERT_NE(entry, nullptr) << log.last();
  EXPECT_NE(entry->init, nullptr);
  EXPECT_NE(entry->operation, nullptr);
  EXPECT_NE(entry->disconnect, nullptr);
  EXPECT_NE(entry->uninit, nullptr);
  EXPECT_EQ(library.bound(), entry);
  EXPECT_EQ(library.bind(), entry);
  EXPECT_EQ(log.count(MissingLine(file, "no such file")), 1);
}

TEST(LoadedExtendSdk, ALibraryWithoutEveryFunctionIsRefused) {
  testing_support::LogCapture log;
  LoadedExtendSdk library(kPartialSdkLibrary);
  EXPECT_EQ(library.bind(), nullptr);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{MissingLine(
                                kPartialSdkLibrary, "it has no function ExtOperation")}));
}

TEST(LoadedExtendSdk, AProbeSaysWhyWithoutLoggingOrBinding) {
  testing_support::LogCapture log;
  TempDir dir;
  struct Case {
    fs::path file;
    bool usable;
    const char* reason;
  } const cases[] = {
      {dir.path() / LoadedExtendSdk::fileName(), false, "no such file"},
      {kPartialSdkLibrary, false, "it has no function ExtOperation"},
      {kSdkLibrary, true, ""},
  };
  for (const Case& c : cases) {
    LoadedExtendSdk library(c.file);
    std::string reason;
    EXPECT_EQ(library.probe(&reason), c.usable) << c.file;
    EXPECT_EQ(reason, c.reason) << c.file;
    EXPECT_EQ(library.bound(), nullptr) << c.file;
  }
  EXPECT_TRUE(log.messages().empty());
}

// The library the program was linked with is already loaded: opening its file
// again gives that one, whose functions the process's entry must hold (on
// Windows the program's own &Extend_SDK_Init is an import thunk, not the
// function).
TEST(ProcessExtendSdkLibrary, AProgramLinkedAgainstTheLibraryUsesItsFunctions) {
  // Referenced, so that the linker keeps the library as the program's.
  ASSERT_NE(reinterpret_cast<void*>(&Extend_SDK_Init), nullptr);
  const ExtendSdkEntry* entry = ProcessExtendSdkLibrary().bind();
  ASSERT_NE(entry, nullptr);
  platform::SharedLibrary linked;
  std::string error;
  ASSERT_TRUE(linked.open(kSdkLibrary, &error)) << error;
  EXPECT_EQ(reinterpret_cast<void*>(entry->init), linked.symbol("Extend_SDK_Init", &error));
  EXPECT_EQ(reinterpret_cast<void*>(entry->operation), linked.symbol("ExtOperation", &error));
  EXPECT_EQ(reinterpret_cast<void*>(entry->disconnect), linked.symbol("Extend_SDK_DisConn", &error));
  EXPECT_EQ(reinterpret_cast<void*>(entry->uninit), linked.symbol("Extend_SDK_Uninit", &error));
}

}  // namespace

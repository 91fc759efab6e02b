// The billing SDK library loaded at run time: a missing or incomplete
// library keeps the SDK's platform down with one clear line, and one put in
// place later is loaded at the next start.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "platform/fake_env.h"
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

// Counts the connector's pauses: a close that calls the library pauses
// between its disconnect and its shutdown.
class PauseCountingEnv final : public platform::FakeEnv {
 public:
  void sleepFor(std::chrono::milliseconds duration) override {
    ++mPauses;
    FakeEnv::sleepFor(duration);
  }
  int pauses() const { return mPauses; }

 private:
  std::atomic<int> mPauses{0};
};

std::string MissingLine(const fs::path& file, const std::string& reason) {
  return "[Error] charge adapter[extend] cannot load the SDK library " + file.string() + ": " +
         reason + "; the platform stays down.";
}

struct Outcome {
  std::uint32_t code = 0;
  bool called = false;
};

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
  const fs::path file = home.path() / LoadedExtendSdk::kFileName;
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
  const fs::path file = dir.path() / LoadedExtendSdk::kFileName;
  LoadedExtendSdk library(file);
  EXPECT_EQ(library.bind(), nullptr);
  EXPECT_EQ(library.bound(), nullptr);

  fs::copy_file(KQ_SDK_LIBRARY, file);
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
  LoadedExtendSdk library(KQ_PARTIAL_SDK_LIBRARY);
  EXPECT_EQ(library.bind(), nullptr);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{MissingLine(
                                KQ_PARTIAL_SDK_LIBRARY, "it has no function ExtOperation")}));
}

TEST(LoadedExtendSdk, AProbeSaysWhyWithoutLoggingOrBinding) {
  testing_support::LogCapture log;
  TempDir dir;
  struct Case {
    fs::path file;
    bool usable;
    const char* reason;
  } const cases[] = {
      {dir.path() / LoadedExtendSdk::kFileName, false, "no such file"},
      {KQ_PARTIAL_SDK_LIBRARY, false, "it has no function ExtOperation"},
      {KQ_SDK_LIBRARY, true, ""},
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

TEST(ProcessExtendSdkLibrary, AProgramLinkedAgainstTheLibraryUsesItsFunctions) {
  const ExtendSdkEntry* entry = ProcessExtendSdkLibrary().bind();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->init, &Extend_SDK_Init);
  EXPECT_EQ(entry->operation, &ExtOperation);
  EXPECT_EQ(entry->disconnect, &Extend_SDK_DisConn);
  EXPECT_EQ(entry->uninit, &Extend_SDK_Uninit);
}

}  // namespace

// The intake and the tasks with real parts around them (a journal in a
// temporary folder, the registry, the cloud simulator) and a scripted billing
// SDK: it records each request and answers with the next scripted answer on
// the calling thread, or keeps the callback pending when none is scripted.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "platform/env.h"
#include "service/adapters/billing_sdk.h"
#include "service/cloud/cloud_client.h"
#include "service/cloud/cloud_worker.h"
#include "service/journal/database_manager.h"
#include "service/tasks/command_intake.h"
#include "service/tasks/task_registry.h"
#include "sim/relay/relay_messages.h"
#include "tests/link/link_fakes.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

inline constexpr char kUnitKeyPrefix[] = "KQ-unit-012";

struct SdkAnswer {
  std::uint32_t code = 0;
  std::optional<std::string> text;  // nullopt: a null text
};

class ScriptedSdk final : public BillingSdk {
 public:
  void script(SdkAnswer answer) { mAnswers.push_back(std::move(answer)); }
  const std::vector<std::string>& requests() const { return mRequests; }
  void setConnected(bool connected) { mConnected = connected; }

  bool connected() const override { return mConnected; }
  void request(const std::string& json, BillingCallback callback, void* user,
               std::int32_t) override {
    mRequests.push_back(json);
    if (mAnswers.empty()) {  // answered only by answerPending
      mPending.push_back({callback, user});
      return;
    }
    const SdkAnswer answer = mAnswers.front();
    mAnswers.pop_front();
    callback(answer.code, answer.text ? answer.text->c_str() : nullptr, user);
  }

  // Answers the oldest request that found no scripted answer; false when none waits.
  bool answerPending(const SdkAnswer& answer) {
    if (mPending.empty()) return false;
    const Pending pending = mPending.front();
    mPending.pop_front();
    pending.callback(answer.code, answer.text ? answer.text->c_str() : nullptr, pending.user);
    return true;
  }

 private:
  struct Pending {
    BillingCallback callback;
    void* user;
  };

  std::atomic<bool> mConnected{true};
  std::deque<SdkAnswer> mAnswers;
  std::deque<Pending> mPending;
  std::vector<std::string> mRequests;
};

class TaskHarness {
 public:
  explicit TaskHarness(const std::string& cloudUrl = "", const std::string& caFile = "")
      : mJournal(mDir.path()), mCloud(ClientOptions(cloudUrl, caFile)) {
    EXPECT_TRUE(mJournal.start());
    mContext.journal = &mJournal;
    mContext.registry = &mRegistry;
    mContext.cloud = &mCloud;
    mContext.outbox = &mOutbox;
    mContext.localIp = "10.0.0.5";
    mContext.identity = &mIdentity;
    mContext.sdk = &mSdk;
    mContext.chargeConfigFlags = &mChargeConfigFlags;
    mContext.commands = mMetrics.counter("commands_total", "Replies by code.", "code");
    mIntake = std::make_unique<CommandIntake>(mContext, kUnitKeyPrefix);
  }
  ~TaskHarness() { mJournal.close(); }

  static CloudClientOptions ClientOptions(const std::string& url, const std::string& caFile) {
    CloudClientOptions options;
    options.baseUrl = url;
    options.caFile = caFile;
    return options;
  }

  CommandIntake& intake() { return *mIntake; }
  // A fresh intake that seals with prefix (empty: no key set).
  void useKeyPrefix(const std::string& prefix) {
    mIntake = std::make_unique<CommandIntake>(mContext, prefix);
  }
  DatabaseManager& journal() { return mJournal; }
  TaskRegistry& registry() { return mRegistry; }
  ScriptedSdk& sdk() { return mSdk; }
  void setConnected(bool connected) { mSdk.setConnected(connected); }
  // As a charge-config fetch leaves them; 1 before the first.
  void setChargeConfigFlags(std::int32_t flags) { mChargeConfigFlags = flags; }
  // The clock of the order times from now on.
  void setEnv(platform::Env* env) { mContext.env = env; }
  // Confirmations run on worker from now on rather than on the answering thread.
  void setCloudWorker(CloudWorker* worker) { mContext.cloudWorker = worker; }
  // The replies counted by code, as the metrics text shows them.
  std::string metricsText() const { return mMetrics.text(); }
  std::vector<std::string> posted() {
    std::lock_guard<std::mutex> hold(mLock);
    return mPosted;
  }

  // An encrypted command message as the relay forwards it.
  static std::string Message(const std::string& event, const std::string& sn, std::uint32_t som,
                             std::optional<std::uint32_t> reward = std::nullopt,
                             const std::string& host = "PC-01") {
    kqsim::RelayCommand command{event, sn, "10.0.0.9", host, som, reward};
    return kqsim::BuildCommandMessage(kUnitKeyPrefix, command);
  }

 private:
  Metrics mMetrics;
  TempDir mDir;
  DatabaseManager mJournal;
  CloudClient mCloud;
  TaskRegistry mRegistry;
  ScriptedSdk mSdk;
  std::atomic<std::int32_t> mChargeConfigFlags{1};
  std::mutex mLock;
  std::vector<std::string> mPosted;
  FunctionOutbox mOutbox{[this](std::string text) {
    std::lock_guard<std::mutex> hold(mLock);
    mPosted.push_back(std::move(text));
  }};
  FixedCafeIdentity mIdentity{"1001", "sim-token"};
  TaskContext mContext;
  std::unique_ptr<CommandIntake> mIntake;
};

}  // namespace testing_support

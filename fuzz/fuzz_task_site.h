// What the tasks meet, for the targets that send commands through the
// intake: a journal in a scratch folder, the task registry, a cloud client
// that reaches nothing and the target's own billing SDK, always connected.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "service/adapters/billing_sdk.h"
#include "service/cloud/cloud_client.h"
#include "service/journal/database_manager.h"
#include "service/tasks/command_intake.h"
#include "service/tasks/task_context.h"
#include "service/tasks/task_registry.h"
#include "tests/link/link_fakes.h"

namespace kqfuzz {

inline constexpr char kKeyPrefix[] = "KQ-fuzz-001";
inline constexpr const char* kEvents[] = {"cspkk", "cwfzc", "cwfpj"};

class TaskSite final {
 public:
  // sdk outlives the site.
  explicit TaskSite(BillingSdk& sdk) {
    mJournal.start();
    mContext.journal = &mJournal;
    mContext.registry = &mRegistry;
    mContext.cloud = &mCloud;
    mContext.outbox = &mOutbox;
    mContext.localIp = "10.0.0.5";
    mContext.identity = &mIdentity;
    mContext.sdk = &sdk;
    mContext.chargeConfigFlags = &mChargeConfigFlags;
    mIntake = std::make_unique<CommandIntake>(mContext, kKeyPrefix);
  }
  ~TaskSite() { mJournal.close(); }
  TaskSite(const TaskSite&) = delete;
  TaskSite& operator=(const TaskSite&) = delete;

  CommandIntake& intake() { return *mIntake; }

  // The site of this run: a fresh one every 4096 runs, so that the orders
  // of a long run do not fill the scratch folder.
  static TaskSite& ForThisRun(BillingSdk& sdk) {
    static TaskSite* site = nullptr;
    static std::uint64_t runs = 0;
    if (runs++ % 4096 == 0) {
      delete site;
      site = new TaskSite(sdk);
    }
    return *site;
  }

 private:
  ScratchDir mDir;
  DatabaseManager mJournal{mDir.path()};
  CloudClient mCloud{CloudClientOptions{}};  // no cloud: every confirmation has no answer
  TaskRegistry mRegistry;
  testing_support::FunctionOutbox mOutbox{[](std::string) {}};
  testing_support::FixedCafeIdentity mIdentity{"1001", "fuzz-token"};
  std::atomic<std::int32_t> mChargeConfigFlags{1};  // no fetch yet
  TaskContext mContext;
  std::unique_ptr<CommandIntake> mIntake;
};

}  // namespace kqfuzz

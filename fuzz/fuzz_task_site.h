// What the tasks meet, for the targets that send commands through the
// intake: a journal in a scratch folder, the task registry, a cloud client
// that reaches nothing and a stand-in for the SDK's operation call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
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
  explicit TaskSite(SdkOperation operation) {
    mJournal.start();
    mContext.journal = &mJournal;
    mContext.registry = &mRegistry;
    mContext.cloud = &mCloud;
    mContext.outbox = &mOutbox;
    mContext.localIp = "10.0.0.5";
    mContext.identity = &mIdentity;
    mContext.operation = operation;
    mContext.sdkConnected = &mConnected;
    mIntake = std::make_unique<CommandIntake>(mContext, kKeyPrefix);
  }
  ~TaskSite() { mJournal.close(); }
  TaskSite(const TaskSite&) = delete;
  TaskSite& operator=(const TaskSite&) = delete;

  CommandIntake& intake() { return *mIntake; }

  // The site of this run: a fresh one every 4096 runs, so that the orders
  // of a long run do not fill the scratch folder.
  static TaskSite& ForThisRun(SdkOperation operation) {
    static TaskSite* site = nullptr;
    static std::uint64_t runs = 0;
    if (runs++ % 4096 == 0) {
      delete site;
      site = new TaskSite(operation);
    }
    return *site;
  }

 private:
  ScratchDir mDir;
  DatabaseManager mJournal{mDir.path()};
  CloudClient mCloud{CloudClientOptions{}};  // no cloud: every confirmation has no answer
  TaskRegistry mRegistry;
  std::atomic<bool> mConnected{true};
  testing_support::FunctionOutbox mOutbox{[](std::string) {}};
  testing_support::FixedCafeIdentity mIdentity{"1001", "fuzz-token"};
  TaskContext mContext;
  std::unique_ptr<CommandIntake> mIntake;
};

}  // namespace kqfuzz

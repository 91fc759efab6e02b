// What the tasks and the intake need from the rest of the service, handed
// down by the manager at wiring time. Every member outlives the tasks: the
// manager owns them and stops the billing adapter and the cloud worker
// (which end every task) before it lets them go.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sdk/extend_sdk.h"

class CafeIdentityReader;
class CloudClient;
class CloudWorker;
class DatabaseManager;
class LinkOutbox;
class TaskRegistry;

// The billing SDK's request entry point (ExtOperation), replaceable in tests.
using SdkOperation = int (*)(const char* request, ExtOperationCallback callback, void* user,
                             std::int32_t timeoutMs);

struct TaskContext {
  DatabaseManager* journal = nullptr;
  TaskRegistry* registry = nullptr;
  const CloudClient* cloud = nullptr;
  // Runs the cloud confirmations off the SDK's callback thread; null: they
  // run on the calling thread.
  CloudWorker* cloudWorker = nullptr;
  LinkOutbox* outbox = nullptr;                   // replies; any thread
  const CafeIdentityReader* identity = nullptr;  // nid and token, any thread
  // "sender"."ip" of replies: the local address, set before the first command.
  std::string localIp;
  SdkOperation operation = &ExtOperation;
  const std::atomic<bool>* sdkConnected = nullptr;  // null: g_sdkConnected
};

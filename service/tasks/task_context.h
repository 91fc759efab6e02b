// What the tasks and the intake need from the rest of the service, handed
// down by the manager at wiring time. Every member outlives the tasks: the
// manager owns them and stops the billing adapter and the cloud worker
// (which end every task) before it lets them go.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/metrics.h"

class BillingSdk;
class CommandHistory;
class CafeIdentityReader;
class CloudClient;
class CloudWorker;
class DatabaseManager;
class LinkOutbox;
class TaskRegistry;
namespace platform {
class Env;
}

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
  BillingSdk* sdk = nullptr;  // the card queries and the command requests
  // "nCBType" of the deduction's item, as the last charge-config fetch left it.
  const std::atomic<std::int32_t>* chargeConfigFlags = nullptr;
  // Counts every reply by its code, refusals and results; empty: not counted.
  Metrics::Counter commands;
  // Counts every reply by its outcome, minute by minute; null: not counted.
  CommandHistory* history = nullptr;
  // The clock of the order times sent to billing; null: the process's.
  platform::Env* env = nullptr;
};

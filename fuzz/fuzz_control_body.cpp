// Bodies of the control interface's routes: each input is read as a
// "/detect" body (its reading only: no probe reaches out) and put as a charge
// card on the platform that takes them (yuren11.0), followed by a poll that
// reports the records, so that the host-info message is built from fuzzed
// names too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fake_env.h"
#include "service/adapters/charge_adapter.h"
#include "service/adapters/platform_probe.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Surroundings {
  // Moved on past the records' lifetime after every run, so that they do
  // not pile up and each poll reports only the run's own record.
  platform::FakeEnv env;
  kqfuzz::ScratchDir conf;
  kqfuzz::ScratchDir runtime;
  std::unique_ptr<ChargeAdapter> adapter;

  Surroundings() {
    kqfuzz::WriteFile(conf.path() / "charge.conf", "[config]\nclass=5\n");
    AdapterContext context;
    context.chargeConf = conf.path() / "charge.conf";
    context.runtimeDir = runtime.path();
    context.localIp = "10.0.0.9";  // no outbox: the reports are made and go nowhere
    context.env = &env;
    adapter = std::make_unique<ChargeAdapter>(std::move(context));
    adapter->start();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Surroundings* surroundings = new Surroundings;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  ReadDetectRequest(body);
  surroundings->adapter->putChargeCard(body);
  surroundings->adapter->poll();
  surroundings->env.advance(std::chrono::seconds(46));
  return 0;
}

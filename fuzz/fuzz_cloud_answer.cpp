// Cloud answers without a network: the confirmation verdict for an answer of
// a fuzzer-chosen status, and the charge-configuration answer's reading.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/cloud/charge_config.h"
#include "service/cloud/cloud_client.h"
#include "service/cloud/order_confirm.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CloudAnswer answer;
  answer.answered = (data[0] & 0x80) == 0;
  // Mostly 200, the status that gets the body read.
  answer.status = (data[0] & 0x7F) < 0x70 ? 200 : 100 + (data[0] & 0x0F) * 50;
  answer.body = kqfuzz::Text(data + 1, size - 1);
  ReadConfirmation(answer);
  std::atomic<std::int32_t> flags{1};
  ApplyChargeConfigAnswer(answer.body, &flags);
  return 0;
}

// A fake clock that counts its wall-clock readings: a periodic pass reads it
// once at its start, so a test can wait for the pass that saw its move.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/fake_env.h"

namespace testing_support {

class CountingEnv final : public platform::FakeEnv {
 public:
  std::chrono::system_clock::time_point wallNow() override {
    ++mReadings;
    return FakeEnv::wallNow();
  }
  int readings() const { return mReadings; }

 private:
  std::atomic<int> mReadings{0};
};

}  // namespace testing_support

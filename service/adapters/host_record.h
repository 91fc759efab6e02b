// The billing platforms and the logged-on computer records they deliver.
#pragma once

#include <cstdint>
#include <string>

enum class ChargePlatform : std::int32_t {
  None = 0,
  Extend = 1,
  Yuren = 2,
  Pubwin = 3,
  YurenV8 = 4,
  Yuren11 = 5,
  TongLian = 6,
};

struct HostRecord {
  std::string host;
  std::string ip;
  std::string card;
  std::int64_t stamp = 0;  // monotonic ns when it arrived; pushed records only
};

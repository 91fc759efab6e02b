// The command names the forwarded-command intake accepts; the routing sends
// a message whose "event" is one of them to the intake.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

inline constexpr std::array<std::string_view, 3> kCommandNames = {"cspkk", "cwfzc", "cwfpj"};

inline bool IsAcceptedCommand(std::string_view name) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

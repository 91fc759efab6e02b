// What every message on the link shares: the service's application number
// in "sender"."id", and the cut of sent texts in the log.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr char kApplicationId[] = "2009";
// Application that receives the replies to commands.
inline constexpr char kReplyApplicationId[] = "2001";

// Sent texts are logged with at most this many bytes.
inline constexpr std::size_t kSentLogLimit = 6144;
inline std::string_view SentLogCut(std::string_view text) { return text.substr(0, kSentLogLimit); }

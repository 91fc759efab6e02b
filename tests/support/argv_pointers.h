// The argument and environment lists that exec and posix_spawn take.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Pointers into texts, ended by a null pointer; valid while texts is
// neither changed nor destroyed.
inline std::vector<char*> ArgvPointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace testing_support

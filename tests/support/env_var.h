// Sets an environment variable of this process, on POSIX and on Windows.
#pragma once

#include <cstdlib>
#include <string>

namespace testing_support {

inline void SetEnvVar(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

}  // namespace testing_support

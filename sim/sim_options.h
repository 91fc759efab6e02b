// The command line of a simulator program: options of the form
// "--name value", each named once in the table unless it may repeat.
// One thread builds and reads; nothing throws but std::bad_alloc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kqsim {

class SimOptions final {
 public:
  // Takes an option's value; false when it does not fit.
  using Take = std::function<bool(const std::string& value)>;

  // "--name VALUE"; a later one overrides an earlier one unless take keeps both.
  void add(std::string name, Take take);
  // "--listen ADDR:PORT", the port a number up to 65535.
  void addListen(std::string* address, std::uint16_t* port);
  // "--name TEXT".
  void addText(std::string name, std::string* out);
  // "--name TEXT", as often as wanted, each one appended.
  void addTexts(std::string name, std::vector<std::string>* out);
  // "--name MS", a whole number of milliseconds.
  void addMillis(std::string name, std::chrono::milliseconds* out);

  // Reads argv[1..argc-1]. False when an option is unknown, lacks its value
  // or has a value that does not fit; what came before stays taken.
  bool read(int argc, const char* const* argv) const;

 private:
  // False when name is unknown or its value does not fit.
  bool take(const std::string& name, const std::string& value) const;

  std::vector<std::pair<std::string, Take>> mOptions;
};

// "ADDR:PORT" into its parts; false, the parts untouched, when it is not of that form.
bool SplitListen(const std::string& value, std::string* address, std::uint16_t* port);

}  // namespace kqsim

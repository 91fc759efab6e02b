/*
 * Turns a simulator's command line into values through a table of option names and functions. The
 * add methods put in entries that write to the caller's variables, and read() walks argv and runs
 * the matching entry, which decides whether the text fits. The out pointers stay in the table, so
 * those variables must outlive the last read().
 */
#include "sim/sim_options.h"

#include <exception>

namespace kqsim {

bool SplitListen(const std::string& value, std::string* address, std::uint16_t* port) {
  // Splits at the last colon, so the address may hold colons itself: "::1:8080" gives "::1" and
  // 8080.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  try {
    const unsigned long number = std::stoul(value.substr(colon + 1));
    if (number > 65535) return false;
    *address = value.substr(0, colon);
    *port = static_cast<std::uint16_t>(number);
    return true;
  } catch (const std::exception&) {  // no number at all, or beyond unsigned long
    return false;
  }
}

void SimOptions::add(std::string name, Take take) {
  mOptions.emplace_back(std::move(name), std::move(take));
}

void SimOptions::addListen(std::string* address, std::uint16_t* port) {
  add("--listen", [address, port](const std::string& value) {
    return SplitListen(value, address, port);
  });
}

void SimOptions::addText(std::string name, std::string* out) {
  add(std::move(name), [out](const std::string& value) {
    *out = value;
    return true;
  });
}

void SimOptions::addTexts(std::string name, std::vector<std::string>* out) {
  add(std::move(name), [out](const std::string& value) {
    out->push_back(value);
    return true;
  });
}

void SimOptions::addMillis(std::string name, std::chrono::milliseconds* out) {
  add(std::move(name), [out](const std::string& value) {
    try {
      *out = std::chrono::milliseconds(std::stoul(value));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
}

bool SimOptions::take(const std::string& name, const std::string& value) const {
  for (const auto& [optionName, takeValue] : mOptions) {
    // The first entry of that name decides, even when it refuses the value.
    if (optionName == name) return takeValue(value);
  }
  return false;
}

bool SimOptions::read(int argc, const char* const* argv) const {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc || !take(argv[i], argv[i + 1])) return false;
  }
  return true;
}

}  // namespace kqsim

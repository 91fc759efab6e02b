// One accepted command on its way through the billing platform: shared by
// the registry from its creation until it has answered.
#pragma once

#include <string>

class AbstractTask {
 public:
  virtual ~AbstractTask() = default;
  // The order's serial number, the registry's key.
  virtual const std::string& serialNumber() const = 0;
};

// The host-information message that reports logged-on computers to the relay.
#pragma once

#include <string>
#include <vector>

#include "service/adapters/host_record.h"

enum class CardEncoding { Base64, Raw };

// {"data":{"class":n,"machines":[{"card","host","ip"}...]},"sender":{"id":"2009","ip":..},"type":"chhost"}
// written compactly with raw UTF-8.
std::string BuildHostInfoMessage(ChargePlatform platform, const std::string& localIp,
                                 const std::vector<HostRecord>& records, CardEncoding encoding);

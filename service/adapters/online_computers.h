// The table of computers the TongLian billing system reports on and off line
// through "onoffcomputer" link messages; the TongLian poll reports it with
// cards unchanged. It lives as long as the service: adapter starts and
// closes do not clear it, and messages apply whatever platform is active.
//
// Threads: applyOnOffComputers on the link's I/O thread, snapshot on the
// periodic worker; one lock guards the table, taken for every element and
// every copy, so a copy never sees a half-changed entry.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/adapters/host_record.h"

class OnlineComputers final {
 public:
  OnlineComputers() = default;
  OnlineComputers(const OnlineComputers&) = delete;
  OnlineComputers& operator=(const OnlineComputers&) = delete;

  // Applies data.list of a message in order: flag 0 inserts or replaces the
  // entry of pc_name (ip normalised, member_code as card), flag 1 removes
  // it, another flag logs "tonglian chadapter message onoff_flag error.".
  // Text that is not JSON logs "parse tonglian chadapter message failed."
  // and changes nothing. A member of the wrong JSON type, or an ip part that
  // is not a number, throws (Json::LogicError, std::invalid_argument or
  // std::out_of_range) at that element, the elements before it staying
  // applied; the link routing logs the message as failed.
  void applyOnOffComputers(const std::string& text);

  // A copy of the table in ascending byte order of the computer names.
  std::vector<HostRecord> snapshot() const;

 private:
  mutable std::mutex mLock;
  std::map<std::string, HostRecord> mTable;
};

// Where a complete outgoing link message is handed in. The link session is
// the one implementation; tasks, the intake and the adapter hold this narrow
// view of it rather than the session itself.
#pragma once

#include <string>

class LinkOutbox {
 public:
  virtual ~LinkOutbox() = default;

  // Queues a complete outgoing text; any thread, never blocks on the link.
  // A full queue drops its oldest text (logged) to make room.
  virtual void postLinkMessage(std::string text) = 0;
};

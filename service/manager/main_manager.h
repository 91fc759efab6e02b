// The one object at the centre of the service. It owns the order journal's
// lifecycle today; the link, the adapter and the worker threads join it.
#pragma once

class MainManager {
 public:
  MainManager() = default;
  virtual ~MainManager() = default;
  MainManager(const MainManager&) = delete;
  MainManager& operator=(const MainManager&) = delete;

  // Created on first use, on the main thread before any other thread.
  static MainManager& instance();

  // Starts everything; false (after logging why) when the service cannot run.
  bool start();
  // Stops everything in order; called once after a successful start.
  void stop();
};

#include "service/manager/main_manager.h"

#include "common/logger.h"
#include "service/journal/database_manager.h"

MainManager& MainManager::instance() {
  static MainManager manager;
  return manager;
}

bool MainManager::start() {
  if (!DatabaseManager::instance().start()) {
    LogMessage(Error, "database start failed.");
    return false;
  }
  return true;
}

void MainManager::stop() { DatabaseManager::instance().close(); }

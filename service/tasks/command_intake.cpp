#include "service/tasks/command_intake.h"

void CommandIntake::onCommandMessage(const std::string&) { (void)mTasks; }

#include "service/manager/command_pipeline.h"

#include "common/logger.h"
#include "platform/env.h"
#include "service/tasks/command_intake.h"
#include "service/tasks/late_confirmations.h"
#include "service/tasks/task_registry.h"

CommandPipeline::CommandPipeline(TaskContext parts, std::string keyPrefix,
                                 std::chrono::minutes reconfirm, platform::Env& env)
    : mTasks(std::make_unique<TaskRegistry>()), mContext(std::move(parts)), mReconfirm(reconfirm) {
  mContext.registry = mTasks.get();
  mIntake = std::make_unique<CommandIntake>(mContext, std::move(keyPrefix));
  mLateConfirmations = std::make_unique<LateConfirmations>(mContext, mReconfirm, env);
}

CommandPipeline::~CommandPipeline() { stop(); }

void CommandPipeline::setLocalIp(std::string localIp) { mContext.localIp = std::move(localIp); }

void CommandPipeline::start() {
  if (mReconfirm.count() <= 0) return;
  LogMessage(Info, "late confirmations on, at most {} min apart.", mReconfirm.count());
  mLateConfirmations->start();
}

void CommandPipeline::stop() { mLateConfirmations->stop(); }

std::optional<LateConfirmationState> CommandPipeline::lateConfirmation(const UnconfirmedOrder& order) {
  if (mReconfirm.count() <= 0) return std::nullopt;
  return mLateConfirmations->stateOf(order);
}

ConfirmStart CommandPipeline::confirmNow(const UnconfirmedOrder& order) {
  return mLateConfirmations->confirmNow(order);
}

void CommandPipeline::onCommandMessage(const std::string& text) { mIntake->onCommandMessage(text); }

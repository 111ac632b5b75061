/*
 * Each setter replaces its whole list and then emits the signal, so a slot that reads the list
 * back sees the new content; the signal comes even if nothing differs.
 */
#include "app/Models/Recovery/RecoveryStrategyManager.hpp"

namespace kv::app {

void RecoveryStrategyManager::setAvailableStrategies(std::vector<RecoveryStrategy> strategies) {
    availableStrategies_ = std::move(strategies);
    emit availableStrategiesChanged();
}

void RecoveryStrategyManager::setActiveExecutions(std::vector<RecoveryExecution> executions) {
    activeExecutions_ = std::move(executions);
    emit activeExecutionsChanged();
}

void RecoveryStrategyManager::setExecutionHistory(std::vector<RecoveryExecution> executions) {
    executionHistory_ = std::move(executions);
    emit executionHistoryChanged();
}

}  // namespace kv::app

#include "moc_RecoveryStrategyManager.cpp"

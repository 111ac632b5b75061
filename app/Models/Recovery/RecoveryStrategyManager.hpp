#pragma once
// Observable lists of recovery strategies and of their runs (active and finished). The type
// fixes the form of these lists; nothing in the application creates one.

// moc cannot parse the C++20 library headers behind the record types.
#ifndef Q_MOC_RUN
#include "app/Models/Recovery/RecoveryStrategy.hpp"
#endif

#include <QObject>

#include <vector>

namespace kv::app {

class RecoveryStrategyManager final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    const std::vector<RecoveryStrategy>& availableStrategies() const { return availableStrategies_; }
    const std::vector<RecoveryExecution>& activeExecutions() const { return activeExecutions_; }
    const std::vector<RecoveryExecution>& executionHistory() const { return executionHistory_; }

    void setAvailableStrategies(std::vector<RecoveryStrategy> strategies);
    void setActiveExecutions(std::vector<RecoveryExecution> executions);
    void setExecutionHistory(std::vector<RecoveryExecution> executions);

signals:
    void availableStrategiesChanged();
    void activeExecutionsChanged();
    void executionHistoryChanged();

private:
    std::vector<RecoveryStrategy> availableStrategies_;
    std::vector<RecoveryExecution> activeExecutions_;
    std::vector<RecoveryExecution> executionHistory_;
};

}  // namespace kv::app

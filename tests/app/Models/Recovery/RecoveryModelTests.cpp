#include "app/Models/Recovery/RecoveryState.hpp"
#include "app/Models/Recovery/RecoveryStrategy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kv::app::ErrorCategory;
using kv::app::RecoveryAction;
using kv::app::RecoveryError;
using kv::app::RecoveryPhase;
using kv::app::RecoveryStrategy;
using kv::app::WakeupRecoveryAttempt;
using kv::json::Json;

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

template <class T>
std::optional<T> read(const Json& j) {
    return kv::json::tryDecode<T>(kv::json::serialize(j));
}

}  // namespace

TEST(RecoveryPhase, DescriptionsRunningSetAndEquality) {
    struct Row {
        RecoveryPhase phase;
        std::string description;
        bool running;
    };
    const std::vector<Row> rows{
        {RecoveryPhase::failed("XPC重连失败"), "Failed(XPC重连失败)", false},
        {RecoveryPhase::idle(), "Idle", false},
        {RecoveryPhase::sleepDetected(), "SleepDetected", false},
        {RecoveryPhase::wakeDetected(), "WakeDetected", true},
        {RecoveryPhase::extHealthCheck(), "ExtHealthCheck", true},
        {RecoveryPhase::xpcReconnecting(), "XPCReconnecting", true},
        {RecoveryPhase::serviceRestarting(), "ServiceRestarting", true},
        {RecoveryPhase::completed(), "Completed", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.phase.description(), row.description);
        EXPECT_EQ(row.phase.isRunning(), row.running) << row.description;
    }
    EXPECT_EQ(RecoveryPhase::failed("A"), RecoveryPhase::failed("A"));
    EXPECT_NE(RecoveryPhase::failed("A"), RecoveryPhase::failed("B"));
    EXPECT_NE(RecoveryPhase::idle(), RecoveryPhase::failed(""));
}

TEST(RecoveryError, DescriptionsAndThrownForm) {
    const std::vector<std::pair<RecoveryError, std::string>> rows{
        {RecoveryError::xpcClientUnavailable, "XPC客户端不可用"},
        {RecoveryError::dependencyUnavailable, "依赖组件不可用"},
        {RecoveryError::healthCheckTimeout, "健康检查超时"},
        {RecoveryError::healthCheckFailed, "健康检查失败"},
        {RecoveryError::xpcReconnectionFailed, "XPC重连失败"},
        {RecoveryError::serviceRestartFailed, "服务重启失败"},
    };
    for (const auto& [error, text] : rows) {
        EXPECT_EQ(kv::app::description(error), text);
        EXPECT_EQ(std::string(kv::app::RecoveryFailure(error).what()), text);
    }
}

TEST(RecoveryStrategy, BuiltInStrategyJsonRoundTrip) {
    const auto& builtIn = RecoveryStrategy::immediateRetry();
    EXPECT_EQ(builtIn.maxRetries, 3);
    EXPECT_EQ(builtIn.retryDelay, 1.0);
    const Json j = kv::json::encodeValue(builtIn);
    EXPECT_EQ(j.size(), 11u);
    EXPECT_EQ(j.at("name"), "立即重试");
    EXPECT_EQ(j.at("recoveryActions"), Json::array({"记录错误", "重新连接"}));
    const auto& categories = j.at("applicableErrors");
    ASSERT_EQ(categories.size(), 2u);
    EXPECT_TRUE((categories == Json::array({"连接", "资源"})) || (categories == Json::array({"资源", "连接"})));
    EXPECT_EQ(j.at("backoffMultiplier"), 1.0);

    const auto back = read<RecoveryStrategy>(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, builtIn);

    Json swapped = j;
    swapped["applicableErrors"] = Json::array({categories[1], categories[0]});
    const auto reordered = read<RecoveryStrategy>(swapped);
    ASSERT_TRUE(reordered) << "reading keeps the order as it stands";
    EXPECT_NE(*reordered, builtIn);
    EXPECT_EQ(reordered->applicableErrors.front(), *kv::fromRawValue<ErrorCategory>(categories[1].get<std::string>()));
}

TEST(RecoveryStrategy, CategoriesAreStoredOnce) {
    const auto strategy = RecoveryStrategy::make("s", 1, 1, 1, 1, false, true, 1,
                                                 {ErrorCategory::network, ErrorCategory::network}, {}, 0);
    EXPECT_EQ(strategy.applicableErrors, std::vector<ErrorCategory>{ErrorCategory::network});
}

TEST(RecoveryStrategy, RejectedVariants) {
    const Json good = kv::json::encodeValue(RecoveryStrategy::immediateRetry());
    for (const auto& key :
         {"name", "maxRetries", "retryDelay", "backoffMultiplier", "maxDelay", "shouldShowUserPrompt",
          "enableAutoRecovery", "recoveryTimeout", "applicableErrors", "recoveryActions", "priority"}) {
        Json missing = good;
        missing.erase(key);
        EXPECT_FALSE(read<RecoveryStrategy>(missing)) << "without " << key;
    }
    struct Row {
        std::string key;
        Json value;
    };
    const std::vector<Row> wrong{
        {"retryDelay", "1.0"},
        {"maxRetries", 1.5},
        {"enableAutoRecovery", 1},
        {"recoveryActions", Json::array({"重新连接 "})},
        {"applicableErrors", Json::array({"connection"})},
        {"priority", nullptr},
    };
    for (const auto& row : wrong) {
        Json changed = good;
        changed[row.key] = row.value;
        EXPECT_FALSE(read<RecoveryStrategy>(changed)) << row.key << " = " << row.value.dump();
    }
    EXPECT_FALSE(kv::json::tryDecode<RecoveryStrategy>(bytes("[]")));
}

TEST(WakeupRecoveryAttempt, OptionalContextAndStrictTypeTexts) {
    const WakeupRecoveryAttempt attempt{.id = kv::UUID::random(),
                                        .timestamp = kv::Date(std::chrono::seconds(1'700'000'000)),
                                        .strategy = kv::app::WakeupRecoveryStrategyType::xpcReconnect,
                                        .result = kv::app::RecoveryAttemptResult::partialSuccess,
                                        .duration = 1.25};
    const Json j = kv::json::encodeValue(attempt);
    EXPECT_FALSE(j.contains("context"));
    EXPECT_EQ(j.at("strategy"), "xpc_reconnect");
    EXPECT_EQ(j.at("result"), "partialSuccess");
    const auto back = read<WakeupRecoveryAttempt>(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, attempt.id);
    EXPECT_FALSE(back->context);
    EXPECT_EQ(back->duration, 1.25);

    Json withContext = j;
    withContext["context"] = {{"reason", "wake"}};
    const auto contextual = read<WakeupRecoveryAttempt>(withContext);
    ASSERT_TRUE(contextual && contextual->context);
    EXPECT_EQ(contextual->context->at("reason"), "wake");

    const std::vector<std::pair<std::string, bool>> texts{
        {"lightweight", true},   {"xpc_reconnect", true}, {"connection_check", true}, {"full_restart", true},
        {"light-weight", false}, {"Lightweight", false},  {"xpc-reconnect", false},   {"lightweightRecovery", false},
    };
    for (const auto& [text, accepted] : texts) {
        Json changed = j;
        changed["strategy"] = text;
        EXPECT_EQ(read<WakeupRecoveryAttempt>(changed).has_value(), accepted) << text;
    }
    Json badContext = j;
    badContext["context"] = {{"n", 1}};
    EXPECT_FALSE(read<WakeupRecoveryAttempt>(badContext));
}

TEST(RecoveryExecution, OptionalFieldsLeftOutAndReadBack) {
    kv::app::RecoveryExecution execution;
    execution.strategyName = "立即重试";
    execution.startTime = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
    execution.currentAttempt = 2;
    execution.status = kv::app::ExecutionStatus::running;
    execution.completedActions = {RecoveryAction::logError};
    Json j = kv::json::encodeValue(execution);
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j.at("status"), "执行中");

    execution.result = kv::app::ExecutionResult::maxRetriesExceeded;
    execution.error = "超时";
    execution.nextRetryTime = execution.startTime + std::chrono::seconds(5);
    j = kv::json::encodeValue(execution);
    EXPECT_EQ(j.at("result"), "超过最大重试次数");
    const auto back = read<kv::app::RecoveryExecution>(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nextRetryTime, execution.nextRetryTime);
    EXPECT_EQ(back->result, execution.result);
    EXPECT_EQ(back->completedActions, execution.completedActions);
}

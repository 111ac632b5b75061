#include "extension/core/ExtensionLog.hpp"

#include "extension/core/ExtensionSettings.hpp"
#include "extension/service/SystemLog.hpp"
#include "extension/service/XPCLogDestination.hpp"
#include "extension/service/XPCService.hpp"

#include <fmt/format.h>

namespace kv::ext {

namespace {

std::shared_ptr<XPCLogDestination>& forwardingDestination() {
    static auto* destination = new std::shared_ptr<XPCLogDestination>();
    return *destination;
}

}  // namespace

kv::log::Logger& extensionLog() {
    static kv::log::Logger& logger = []() -> kv::log::Logger& {
        SystemLog::extensionSystemLog().debug("creating the extension logger with its forwarding destination");
        auto& l = kv::log::Logger::named("extension");
        l.removeAllDestinations();
        l.setLevel(kv::log::Level::debug);
        auto destination = std::make_shared<XPCLogDestination>(
            [](Data record) { XPCService::shared()->forwardLog(std::move(record)); },
            ExtensionSettings::fromEnvironment().logQueueCapacity,
            [](std::uint64_t dropped) {
                KV_LOG_FN(extensionLog(), kv::log::Level::warning, "XPCLogDestination",
                          fmt::format("日志转发队列已满，已丢弃 {} 条日志记录", dropped));
            });
        forwardingDestination() = destination;
        l.addDestination(std::move(destination));
        return l;
    }();
    return logger;
}

void shutdownLogForwarding() {
    if (auto& d = forwardingDestination()) d->shutdown();
}

}  // namespace kv::ext

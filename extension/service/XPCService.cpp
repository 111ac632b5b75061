#include "extension/service/XPCService.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "extension/service/SystemLog.hpp"
#include "extension/service/XPCAppBinding.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include <stdexcept>

namespace kv::ext {

XPCService::XPCService(TimerScheduler& scheduler, asio::any_io_executor executor, ExtensionSettings settings,
                       Hooks hooks, ProviderCommunicationHandler::Environment commands,
                       std::shared_ptr<SystemLog> systemLog)
    : scheduler_(scheduler),
      executor_(std::move(executor)),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      commands_(std::move(commands)),
      systemLog_(std::move(systemLog)),
      link_(std::make_unique<AppLink>(scheduler_.clock())) {
    if (!hooks_.exitProcess || !hooks_.stopStatistics)
        throw std::invalid_argument("XPCService needs its exit and statistics hooks");
}

void XPCService::assemble() {
    auto weak = weak_from_this();
    auto proxy = [weak]() -> std::shared_ptr<AppCommunication> {
        auto self = weak.lock();
        return self ? self->appProxy() : nullptr;
    };
    AppHealthMonitor::Link monitorLink;
    monitorLink.appProxy = proxy;
    monitorLink.stop = [weak] {
        if (auto self = weak.lock()) self->stop();
    };
    monitorLink.stopStatistics = hooks_.stopStatistics;
    monitorLink.exitProcess = hooks_.exitProcess;
    monitor_ = AppHealthMonitor::create(scheduler_, settings_, std::move(monitorLink));
    events_ = DNSRuntimeEventBatcher::create(scheduler_, settings_, proxy);
}

std::shared_ptr<XPCService> XPCService::create(TimerScheduler& scheduler, asio::any_io_executor executor,
                                               ExtensionSettings settings, Hooks hooks,
                                               ProviderCommunicationHandler::Environment commands,
                                               std::shared_ptr<SystemLog> systemLog) {
    auto service = std::shared_ptr<XPCService>(new XPCService(scheduler, std::move(executor), std::move(settings),
                                                              std::move(hooks), std::move(commands),
                                                              std::move(systemLog)));
    service->assemble();
    return service;
}

XPCService::~XPCService() = default;

// ---- Link ----------------------------------------------------------------------------

bool XPCService::start() {
    return link_->startListening(settings_, [weak = weak_from_this()](const std::shared_ptr<ipc::Connection>& c) {
        auto self = weak.lock();
        return self && self->listener(c);
    });
}

void XPCService::stopListening() { link_->stopListening(); }

void XPCService::shutdown() {
    link_->closeListener();
    stop();
    // Joins the IPC thread, so that nothing of the link runs while the process unwinds.
    link_->stopIpcThread();
}

bool XPCService::listener(const std::shared_ptr<ipc::Connection>& newConnection) {
    // The peer's user was checked by the listener (SO_PEERCRED) before this point.
    auto handle = std::make_shared<XPCAppConnection>(newConnection);
    auto endAction = [weak = weak_from_this(), weakHandle = std::weak_ptr<XPCAppConnection>(handle)] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<AppConnection> ended = weakHandle.lock();
        self->connectionDidEnd(ended);
    };
    acceptConnection(
        handle, makeAppCommunicationProxy(newConnection),
        [&](const std::shared_ptr<ProviderCommunicationHandler>& handler) {
            newConnection->setExportedObject(makeProviderCommunicationObject(handler));
            newConnection->setRemoteObjectInterface(appCommunicationInterface());
            newConnection->setInvalidationHandler(endAction);
            newConnection->setInterruptionHandler(endAction);
        },
        [&] { newConnection->resume(); });
    return true;
}

std::shared_ptr<ProviderCommunicationHandler> XPCService::acceptConnection(
    std::shared_ptr<AppConnection> connection, std::shared_ptr<AppCommunication> proxy,
    const std::function<void(const std::shared_ptr<ProviderCommunicationHandler>&)>& exportHandler,
    const std::function<void()>& resume) {
    auto handler = std::make_shared<ProviderCommunicationHandler>(weak_from_this(), commands_);
    if (exportHandler) exportHandler(handler);
    link_->makeCurrent({std::move(connection), handler, std::move(proxy)});
    if (resume) resume();
    KV_EXT_LOG(info, "listener(_:shouldAcceptNewConnection:)", "accepted new XPC connection");
    startAppHealthMonitoring();
    return handler;
}

void XPCService::connectionDidEnd(const std::shared_ptr<AppConnection>& connection) {
    if (link_->connectionDidEnd(connection)) events_->clearPendingDNSRuntimeEvents();
}

void XPCService::stop() {
    flushDNSRuntimeEvents();
    stopAppHealthMonitoring();
    // The lines logged just before (the reason of a shutdown) still go out over this link.
    if (hooks_.drainLog) hooks_.drainLog();
    auto current = link_->takeCurrent();
    if (current.connection) current.connection->invalidate();
}

void XPCService::willSleep() {
    KV_EXT_LOG(info, "willSleep()", "🌙 System is going to sleep");
    monitor_->setSystemSleeping(true);
    stopAppHealthMonitoring();
}

void XPCService::didWake() {
    KV_EXT_LOG(info, "didWake()", "🌞 [XPCService] 系统已唤醒");
    monitor_->setSystemSleeping(false);
    const auto duration = settings_.wakeupToleranceDuration;
    KV_EXT_LOG(info, "didWake()", "🛡️ [XPCService] 进入 " + formatSeconds(duration) + " 秒宽容模式");
    enterWakeupToleranceMode(duration);
    KV_EXT_LOG(info, "didWake()", "✅ [XPCService] 唤醒处理完成，等待APP协调器指令");
}

void XPCService::forwardLog(ByteBuffer record) {
    if (systemLog_) systemLog_->info("forwardLog");
    if (auto proxy = appProxy()) proxy->receiveLog(std::move(record));
}

void XPCService::forwardLogFrames(ByteBuffer frames, std::size_t count) {
    if (systemLog_) systemLog_->info("forwardLog");
    if (auto proxy = appProxy()) proxy->receiveLogFrames(std::move(frames), count);
}

void XPCService::didReceiveInitRequest(std::function<void(bool)> completion) {
    KV_EXT_LOG(verbose, "didReceiveInitRequest(completion:)", "didReceiveInitRequest");
    completion(true);
}

void XPCService::enterWakeupToleranceMode() { enterWakeupToleranceMode(settings_.wakeupToleranceDuration); }

}  // namespace kv::ext

/*
 * Decodes what the extension sends and hands typed values on. makeAppCommunicationObject()
 * registers one lambda per message; it takes the payload bytes from the first argument, wraps the
 * reply as a single bool where one is due and calls the handler. The handler logs a failed decode
 * and otherwise passes the result on. The delegate is held weakly and locked at each push, so a
 * push that finds it gone is still decoded and acknowledged. The health probe alone is answered
 * from the GUI thread.
 */
#include "app/Ext/AppCommunicationHandler.hpp"

#include "app/Models/AppLog.hpp"
#include "platform/qt/Task.hpp"
#include "public/LogRecord.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include <fmt/format.h>

namespace kv::app {

AppCommunicationHandler::AppCommunicationHandler(std::weak_ptr<AppCommunicationDelegate> delegate,
                                                 TerminatingQuery isTerminating,
                                                 const std::filesystem::path& logsDirectory)
    : delegate_(std::move(delegate)),
      isTerminating_(std::move(isTerminating)),
      extlog_(makeExtensionLogger(logsDirectory)) {}

void AppCommunicationHandler::receiveLog(kv::ByteBuffer record) {
    std::string error;
    // The extension writes one fixed form; anything else takes the general reader.
    auto decoded = kv::decodeLogRecordDirect(record);
    // Only this reader fills `error`, so the text logged below tells why the general form was
    // refused.
    if (!decoded) decoded = kv::json::tryDecode<kv::LogRecord>(record, &error);
    if (!decoded) {
        KV_ERROR(*extlog_, fmt::format("receiveLog but decode failed: {}; data: {} bytes", error, record.size()));
        return;
    }
    // The line carries the record's call site and the time at which it is written here.
    extlog_->write(kv::toLogLevel(decoded->level), std::move(decoded->message), decoded->functionName,
                   decoded->fileName, static_cast<int>(decoded->lineNumber));
}

void AppCommunicationHandler::receiveConnectionStats(kv::ByteBuffer connections, BoolReply reply) {
    std::string error;
    auto list = kv::json::tryDecode<std::vector<kv::ProxyConnection>>(connections, &error);
    if (!list) {
        KV_ERROR(appLog(), "解码连接统计数据失败: " + error);
        reply(false);
        return;
    }
    KV_INFO(appLog(), fmt::format("收到来自Extension的连接统计数据: {}个连接", list->size()));
    // The size is logged before this line because the list is moved out here. The reply that
    // follows means that the table was decoded, whether or not a delegate took it.
    if (auto delegate = delegate_.lock()) delegate->didReceiveConnectionStats(std::move(*list));
    reply(true);
}

bool AppCommunicationHandler::deliverDNSRuntimeEvents(const kv::ByteBuffer& payload) {
    // A payload [a, b] gives two events, a lone object a gives a batch of one, and [] gives an
    // empty batch that still counts as delivered. If both readings fail, the error logged is that
    // of the single-event reading.
    auto events = kv::json::tryDecode<std::vector<kv::DNSRuntimeEvent>>(payload);
    if (!events) {
        std::string error;
        if (auto one = kv::json::tryDecode<kv::DNSRuntimeEvent>(payload, &error)) {
            events.emplace();
            events->push_back(std::move(*one));
        } else {
            KV_ERROR(appLog(), "解码 DNS runtime 事件失败: " + error);
            return false;
        }
    }
    KV_DEBUG(appLog(), fmt::format("收到 DNS runtime 事件批次: {} 条", events->size()));
    if (auto delegate = delegate_.lock()) delegate->didReceiveDNSRuntimeEvents(std::move(*events));
    return true;
}

// This message has no reply, so the result is dropped and a bad payload shows only in the log.
void AppCommunicationHandler::receiveDNSRuntimeEvent(kv::ByteBuffer event) { deliverDNSRuntimeEvents(event); }

void AppCommunicationHandler::receiveDNSRuntimeEvents(kv::ByteBuffer events, BoolReply reply) {
    reply(deliverDNSRuntimeEvents(events));
}

void AppCommunicationHandler::healthCheck(BoolReply reply) {
    KV_DEBUG(appLog(), "收到来自Extension的健康检查请求");
    // Only the GUI thread may read the lifecycle state; a blocked GUI thread shows as a
    // missing reply, and the extension's own time-out ends its wait.
    kv::task::postToMainThread([isTerminating = isTerminating_, reply = std::move(reply)] {
        // An empty query counts as not terminating, so the probe is then answered with true.
        if (isTerminating && isTerminating()) {
            KV_WARNING(appLog(), "App健康检查失败：App正在终止中");
            reply(false);
        } else {
            KV_DEBUG(appLog(), "App健康检查通过");
            reply(true);
        }
    });
}

kv::ipc::ExportedObject makeAppCommunicationObject(std::shared_ptr<AppCommunicationHandler> handler) {
    using S = kv::AppCommunicationSelectors;
    using kv::ipc::Reply;
    using kv::ipc::Values;
    // A missing first argument, or one that holds no data, becomes an empty buffer, which the
    // handler then treats like any other payload.
    auto data = [](const Values& args) {
        return args.empty() || !args[0].asData() ? kv::ByteBuffer{} : *args[0].asData();
    };
    auto boolReply = [](Reply reply) { return [reply](bool value) { reply({kv::ipc::Value(value)}); }; };

    kv::ipc::ExportedObject object(kv::appCommunicationInterface());
    // The lambdas share ownership of the handler and copy the helpers, since they run after this
    // function has returned.
    object.on(S::receiveLog, [handler, data](Values args, Reply) { handler->receiveLog(data(args)); });
    object.on(S::receiveConnectionStats, [handler, data, boolReply](Values args, Reply reply) {
        handler->receiveConnectionStats(data(args), boolReply(std::move(reply)));
    });
    object.on(S::receiveDNSRuntimeEvent,
              [handler, data](Values args, Reply) { handler->receiveDNSRuntimeEvent(data(args)); });
    object.on(S::receiveDNSRuntimeEvents, [handler, data, boolReply](Values args, Reply reply) {
        handler->receiveDNSRuntimeEvents(data(args), boolReply(std::move(reply)));
    });
    object.on(S::healthCheck,
              [handler, boolReply](Values, Reply reply) { handler->healthCheck(boolReply(std::move(reply))); });
    return object;
}

}  // namespace kv::app

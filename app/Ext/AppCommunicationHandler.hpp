#pragma once
// The object the application exports on its connection to the extension: it decodes
// the extension's pushes, writes relayed log records to the "ext" logger, hands
// connection tables and DNS event batches to its delegate and answers the health probe.
// Its messages arrive one at a time on the connection's (IPC) thread.

#include "app/Ext/AppCommunicationDelegate.hpp"
#include "platform/log/Log.hpp"
#include "public/AppExtensionProtocols.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace kv::ipc {
class ExportedObject;
}  // namespace kv::ipc

namespace kv::app {

class AppCommunicationHandler final : public kv::AppCommunication {
public:
    /// Read on the GUI thread for every health probe.
    using TerminatingQuery = std::function<bool()>;

    /// Builds its own "ext" logger on "ext.log" in `logsDirectory` (makeExtensionLogger()).
    AppCommunicationHandler(std::weak_ptr<AppCommunicationDelegate> delegate, TerminatingQuery isTerminating,
                            const std::filesystem::path& logsDirectory);

    void receiveLog(kv::ByteBuffer record) override;
    void receiveConnectionStats(kv::ByteBuffer connections, BoolReply reply) override;
    void receiveDNSRuntimeEvent(kv::ByteBuffer event) override;
    void receiveDNSRuntimeEvents(kv::ByteBuffer events, BoolReply reply) override;
    /// Replies from the GUI thread: true unless the application is quitting.
    void healthCheck(BoolReply reply) override;

    kv::log::Logger& extlog() const { return *extlog_; }

private:
    /// A list of events, or one event taken as a list of one; false after the error line.
    bool deliverDNSRuntimeEvents(const kv::ByteBuffer& payload);

    std::weak_ptr<AppCommunicationDelegate> delegate_;
    TerminatingQuery isTerminating_;
    std::shared_ptr<kv::log::Logger> extlog_;
};

/// The AppCommunication object exported on a connection; it keeps the handler.
kv::ipc::ExportedObject makeAppCommunicationObject(std::shared_ptr<AppCommunicationHandler> handler);

}  // namespace kv::app

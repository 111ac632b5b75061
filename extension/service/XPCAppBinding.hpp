#pragma once
// Binding of the two protocols to the IPC layer: the application's AppCommunication as
// seen through a connection's remote proxy, the command handler as the exported object,
// and an accepted connection as the service's AppConnection.

#include "extension/service/AppLink.hpp"
#include "platform/ipc/XPCConnection.hpp"

#include <memory>

namespace kv::ext {

class ProviderCommunicationHandler;

/// AppCommunication over a connection's plain remote proxy (no error handler); a
/// statistics send also completes, as false, when the link is lost before its answer.
std::shared_ptr<AppCommunication> makeAppCommunicationProxy(const std::shared_ptr<ipc::Connection>& connection);

/// The ProviderCommunication object exported on a connection; it keeps the handler.
ipc::ExportedObject makeProviderCommunicationObject(std::shared_ptr<ProviderCommunicationHandler> handler);

class XPCAppConnection final : public AppConnection {
public:
    explicit XPCAppConnection(std::shared_ptr<ipc::Connection> connection) : connection_(std::move(connection)) {}
    void invalidate() override { connection_->invalidate(); }
    const std::shared_ptr<ipc::Connection>& connection() const { return connection_; }

private:
    std::shared_ptr<ipc::Connection> connection_;
};

}  // namespace kv::ext

#pragma once
// The two protocols of public/AppExtensionProtocols.hpp as interfaces of the IPC link.
// The extension exports ProviderCommunication and calls AppCommunication; the
// application does the reverse.

#include "platform/ipc/Interface.hpp"
#include "public/AppExtensionProtocols.hpp"

#include <span>

namespace kv {

/// The interface that carries the messages of `table`.
ipc::Interface interfaceOf(std::span<const MessageSignature> table);

/// Application -> extension, from kProviderCommunicationMessages.
const ipc::Interface& providerCommunicationInterface();
/// Extension -> application, from kAppCommunicationMessages.
const ipc::Interface& appCommunicationInterface();

}  // namespace kv

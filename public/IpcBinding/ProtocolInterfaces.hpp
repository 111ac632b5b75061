#pragma once
// The two protocols of public/AppExtensionProtocols.hpp as interfaces of the IPC link.
// The extension exports ProviderCommunication and calls AppCommunication; the
// application does the reverse.

#include "platform/xpc/Interface.hpp"
#include "public/AppExtensionProtocols.hpp"

#include <span>

namespace kv {

/// The interface that carries the messages of `table`.
xpc::Interface interfaceOf(std::span<const MessageSignature> table);

/// Application -> extension, from kProviderCommunicationMessages.
const xpc::Interface& providerCommunicationInterface();
/// Extension -> application, from kAppCommunicationMessages.
const xpc::Interface& appCommunicationInterface();

}  // namespace kv

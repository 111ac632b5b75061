#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include <string>

namespace kv {

namespace {

std::vector<xpc::ValueKind> argumentKinds(MessageArgument argument) {
    switch (argument) {
        case MessageArgument::none: return {};
        case MessageArgument::data: return {xpc::ValueKind::data};
        case MessageArgument::duration: return {xpc::ValueKind::duration};
    }
    return {};
}

/// Data in a reply may also be null ("data or none").
std::vector<xpc::ValueKind> replyKinds(MessageReply reply) {
    switch (reply) {
        case MessageReply::none: return {};
        case MessageReply::boolean: return {xpc::ValueKind::boolean};
        case MessageReply::twoBooleans: return {xpc::ValueKind::boolean, xpc::ValueKind::boolean};
        case MessageReply::optionalData: return {xpc::ValueKind::data};
    }
    return {};
}

}  // namespace

xpc::Interface interfaceOf(std::span<const MessageSignature> table) {
    xpc::Interface interface;
    for (const auto& message : table)
        interface.add(std::string(message.selector),
                      xpc::MethodSignature{argumentKinds(message.argument), message.reply != MessageReply::none,
                                           replyKinds(message.reply)});
    return interface;
}

const xpc::Interface& providerCommunicationInterface() {
    static const xpc::Interface interface = interfaceOf(kProviderCommunicationMessages);
    return interface;
}

const xpc::Interface& appCommunicationInterface() {
    static const xpc::Interface interface = interfaceOf(kAppCommunicationMessages);
    return interface;
}

}  // namespace kv

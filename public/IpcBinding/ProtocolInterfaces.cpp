#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include "platform/xpc/Frame.hpp"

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

namespace kv {

void AppCommunication::receiveLogFrames(ByteBuffer frames, std::size_t count) {
    std::span<const std::uint8_t> rest(frames);
    for (std::size_t i = 0; i < count && rest.size() >= xpc::kFrameHeaderSize; ++i) {
        const std::size_t size = xpc::decodeHeader(rest.data());
        if (rest.size() - xpc::kFrameHeaderSize < size) return;
        auto decoded = xpc::decodeBody(rest.subspan(xpc::kFrameHeaderSize, size));
        rest = rest.subspan(xpc::kFrameHeaderSize + size);
        if (!decoded.ok || decoded.frame.values.size() != 1 || !decoded.frame.values.front().asData()) continue;
        receiveLog(*decoded.frame.values.front().asData());
    }
}

}  // namespace kv

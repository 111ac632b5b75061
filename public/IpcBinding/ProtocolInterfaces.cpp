/*
 * Translates the two message tables into interfaces for the IPC link, and adapts two bulk
 * deliveries to the plain receive methods of AppCommunication. Each table row becomes one method
 * signature, its argument and reply turned into lists of value kinds.
 */
#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include "platform/ipc/Frame.hpp"

#include <string>

namespace kv {

namespace {

std::vector<ipc::ValueKind> argumentKinds(MessageArgument argument) {
    switch (argument) {
        case MessageArgument::none: return {};
        case MessageArgument::data: return {ipc::ValueKind::data};
        case MessageArgument::duration: return {ipc::ValueKind::duration};
    }
    return {};
}

/// Data in a reply may also be null ("data or none").
std::vector<ipc::ValueKind> replyKinds(MessageReply reply) {
    switch (reply) {
        case MessageReply::none: return {};
        case MessageReply::boolean: return {ipc::ValueKind::boolean};
        case MessageReply::twoBooleans: return {ipc::ValueKind::boolean, ipc::ValueKind::boolean};
        case MessageReply::optionalData: return {ipc::ValueKind::data};
    }
    return {};
}

}  // namespace

// A message whose reply is none is marked as having no reply and gets an empty list of reply
// kinds.
ipc::Interface interfaceOf(std::span<const MessageSignature> table) {
    ipc::Interface interface;
    for (const auto& message : table)
        interface.add(std::string(message.selector),
                      ipc::MethodSignature{argumentKinds(message.argument), message.reply != MessageReply::none,
                                           replyKinds(message.reply)});
    return interface;
}

const ipc::Interface& providerCommunicationInterface() {
    // Built from the table on the first call and kept until the program ends, so callers may hold
    // the reference.
    static const ipc::Interface interface = interfaceOf(kProviderCommunicationMessages);
    return interface;
}

const ipc::Interface& appCommunicationInterface() {
    static const ipc::Interface interface = interfaceOf(kAppCommunicationMessages);
    return interface;
}

}  // namespace kv

namespace kv {

void AppCommunication::receiveConnectionStatsWritten(const std::function<void(ByteBuffer&)>& write, BoolReply reply) {
    ByteBuffer connections;
    write(connections);
    receiveConnectionStats(std::move(connections), std::move(reply));
}

void AppCommunication::receiveLogFrames(ByteBuffer frames, std::size_t count) {
    std::span<const std::uint8_t> rest(frames);
    for (std::size_t i = 0; i < count && rest.size() >= ipc::kFrameHeaderSize; ++i) {
        const std::size_t size = ipc::decodeHeader(rest.data());
        // The loop condition guarantees a full header, so the subtraction cannot wrap. A cut-off
        // body ends the walk, because no later frame can be located.
        if (rest.size() - ipc::kFrameHeaderSize < size) return;
        auto decoded = ipc::decodeBody(rest.subspan(ipc::kFrameHeaderSize, size));
        // Moves on before the frame is judged, so that an undecodable one is skipped and the next
        // still delivered.
        rest = rest.subspan(ipc::kFrameHeaderSize + size);
        if (!decoded.ok || decoded.frame.values.size() != 1 || !decoded.frame.values.front().asData()) continue;
        receiveLog(*decoded.frame.values.front().asData());
    }
}

}  // namespace kv

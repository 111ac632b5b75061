// SOCKS5 client exchange against a peer that sends the input's bytes over a socket pair
// and then closes: every run ends, with a connection or an error, never a crash or a hang.

#include "extension/core/ExtensionLog.hpp"
#include "extension/relay/SOCKS5Client.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

// The extension's logger without its forwarding to the application.
kv::log::Logger& kv::ext::extensionLog() {
    static kv::log::Logger& logger = [] () -> kv::log::Logger& {
        auto& named = kv::log::Logger::named("extension");
        named.setLevel(kv::log::Level::debug);
        return named;
    }();
    return logger;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    kv::ext::socks5::Options options;
    if (input.ConsumeBool()) options.username = input.ConsumeRandomLengthString(300);
    if (input.ConsumeBool()) options.password = input.ConsumeRandomLengthString(300);
    options.targetHost = input.ConsumeBool() ? input.ConsumeRandomLengthString(300) : std::string("example.test");
    options.targetPort = input.ConsumeIntegral<std::uint16_t>();
    options.errorFor = [](kv::ext::socks5::Failure failure, std::uint8_t value) {
        return kv::Error{"fuzz", static_cast<int>(failure) * 256 + value, "exchange failed"};
    };
    options.debugLog = [](const std::string&) {};
    auto replies = input.ConsumeRemainingBytes<std::uint8_t>();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    // The peer's whole answer is in the socket before the exchange starts; then it closes.
    for (std::size_t sent = 0; sent < replies.size();) {
        auto n = ::send(pair[1], replies.data() + sent, replies.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), pair[0]);
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await kv::ext::socks5::exchange(socket, options);
            } catch (const kv::ext::ErrorException&) {
            } catch (const std::system_error&) {
            }
            finished = true;
        },
        asio::detached);
    io.run();
    ::close(pair[1]);
    if (!finished) std::abort();
    return 0;
}

#include "platform/activation/CommandSocket.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/base/JsonKeys.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "platform/log/Throttle.hpp"
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::activation {

using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

/// The longest command line, its newline included.
constexpr std::size_t kMaxCommandLine = 4096;
/// How long a connection may take to send its command line.
constexpr std::chrono::seconds kCommandLineBound{5};

std::string answerText(const nlohmann::json& answer) {
    // The extension's status may be cut inside a character: replaced, not thrown on.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

/// Writes `text` within the command bound; whether it was written.
asio::awaitable<bool> sendLine(asio::local::stream_protocol::socket& socket, std::string text) {
    auto writing = asio::async_write(socket, asio::buffer(text), as_tuple(use_awaitable));
    auto written = co_await kv::async::withTimeout(std::move(writing), kCommandLineBound);
    co_return written && !std::get<0>(*written);
}

}  // namespace

class CommandSocket::Place {
public:
    Place(std::shared_ptr<Places> places, uid_t uid) : places_(std::move(places)), uid_(uid) {}
    ~Place() {
        if (--(*places_)[uid_] == 0) places_->erase(uid_);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

private:
    std::shared_ptr<Places> places_;
    uid_t uid_;
};

CommandSocket::CommandSocket(asio::io_context& io, uid_t applicationUser, std::size_t maxConnectionsPerUser,
                             PeerCheck peerCheck, Answer answer, Watch watch)
    : io_(io),
      applicationUser_(applicationUser),
      maxConnectionsPerUser_(maxConnectionsPerUser),
      peerCheck_(std::move(peerCheck)),
      answer_(std::move(answer)),
      watch_(std::move(watch)),
      acceptor_(io) {}

nlohmann::json CommandSocket::error(int code, std::string description) {
    return {{"ok", false},
            {"error", {{"domain", "KestrelvaneSupervisor"}, {"code", code}, {"description", std::move(description)}}}};
}

bool CommandSocket::open(const std::filesystem::path& path) {
    path_ = path;
    const std::string commandPath = path.string();
    ::unlink(commandPath.c_str());
    std::error_code ec;
    acceptor_.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor_.bind(asio::local::stream_protocol::endpoint(commandPath), ec);
    if (!ec) acceptor_.listen(8, ec);
    return !ec && ::chmod(commandPath.c_str(), 0600) == 0 &&
           ::chown(commandPath.c_str(), applicationUser_, static_cast<gid_t>(-1)) == 0;
}

void CommandSocket::close() {
    if (!acceptor_.is_open()) return;
    std::error_code ec;
    acceptor_.close(ec);
    ::unlink(path_.c_str());
}

asio::awaitable<void> CommandSocket::serve() {
    // Out of descriptors a waiting client is closed at once instead of waiting in the backlog;
    // one that comes once descriptors are free again is served.
    kv::async::AcceptCeiling ceiling("supervisor command socket", activationLog());
    kv::log::Throttle overLimitLines, refusedLines;
    while (acceptor_.is_open()) {
        auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) {
            const auto after = kv::async::AcceptCeiling::isCeiling(ec)
                                   ? ceiling.afterFailure(acceptor_.native_handle(), socket)
                                   : kv::async::AfterCeiling::paused;
            if (after == kv::async::AfterCeiling::refused) continue;
            if (after == kv::async::AfterCeiling::paused) {
                // Nothing waits, nothing to free, or another failure: pause instead of spinning on it.
                asio::steady_timer pause(io_, std::chrono::milliseconds(10));
                auto [paused] = co_await pause.async_wait(as_tuple(use_awaitable));
                (void)paused;
                continue;
            }
        }
        ceiling.accepted();
        const auto peer = kv::ipc::peerCredentialsOf(socket.native_handle());
        if (!peer || (peer->uid != 0 && peer->uid != ::geteuid() && peer->uid != applicationUser_))
            continue;  // closed as it goes out of scope
        // Only the application asks: any other program is closed before it is read or holds a
        // place. This keeps out programs that do not try; a hostile process of the application's
        // user can pass as the application (docs/ipc.md).
        const auto refuse = [&](const std::string& why) {
            if (auto earlier = refusedLines.pass())
                KV_WARNING(
                    activationLog(),
                    fmt::format(
                        "supervisor: refused a command connection from pid {} uid {}: {}{}", peer->pid, peer->uid, why,
                        *earlier ? fmt::format(" ({} more refused since the last line)", *earlier) : std::string()));
        };
        if (auto why = peerCheck_.program ? peerCheck_.program(peer->pid) : std::nullopt) {
            refuse(*why);
            continue;  // closed as it goes out of scope
        }
        auto& held = (*places_)[peer->uid];
        if (held >= maxConnectionsPerUser_) {
            if (held == 0) places_->erase(peer->uid);
            // Told why without waiting for the peer: the answer fits an empty socket buffer.
            const auto text = answerText(
                error(5, fmt::format("the user already holds {} command connections, the most allowed", held)));
            [[maybe_unused]] auto sent =
                ::send(socket.native_handle(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (auto earlier = overLimitLines.pass())
                KV_WARNING(
                    activationLog(),
                    fmt::format(
                        "supervisor: refused a command connection of uid {}: it already holds {}{}", peer->uid, held,
                        *earlier ? fmt::format(" ({} more refused since the last line)", *earlier) : std::string()));
            continue;
        }
        // Every holder of the connection, for the connections that take a place only.
        if (auto why = peerCheck_.holders ? peerCheck_.holders(socket.native_handle(), peer->pid) : std::nullopt) {
            if (held == 0) places_->erase(peer->uid);
            refuse(*why);
            continue;
        }
        ++held;
        auto place = std::make_unique<Place>(places_, peer->uid);
        kv::async::spawn(io_, serveOne(std::move(socket), std::move(place)), "supervisor command", activationLog());
    }
}

asio::awaitable<void> CommandSocket::serveOne(asio::local::stream_protocol::socket socket,
                                              [[maybe_unused]] std::unique_ptr<Place> place) {  // held to the end
    std::string line;
    auto read =
        asio::async_read_until(socket, asio::dynamic_buffer(line, kMaxCommandLine), '\n', as_tuple(use_awaitable));
    auto first = co_await kv::async::withTimeout(std::move(read), kCommandLineBound);
    nlohmann::json answer;
    if (!first) {
        answer = error(6, fmt::format("no command line within {} s", kCommandLineBound.count()));
    } else if (auto [readError, length] = *first; readError == asio::error::not_found) {
        answer = error(4, fmt::format("the command line is longer than {} bytes", kMaxCommandLine));
    } else if (readError) {
        co_return;  // the peer went away
    } else {
        line.resize(length - 1);
        auto command = commandOf(line);
        if (auto* failed = std::get_if<nlohmann::json>(&command)) {
            answer = std::move(*failed);
        } else if (std::get<std::string>(command) == "watch" && watch_) {
            // Kept open: the watch writes its lines, each bounded, until it ends.
            Send send = [&socket](const nlohmann::json& state) { return sendLine(socket, answerText(state)); };
            const int fd = socket.native_handle();
            watches_.insert(fd);
            struct Unlisted {
                std::set<int>& watches;
                int fd;
                ~Unlisted() { watches.erase(fd); }
            } const unlisted{watches_, fd};
            auto watching = watch_(std::move(send));
            co_await std::move(watching);
            co_return;
        } else {
            auto answering = answer_(std::get<std::string>(std::move(command)));
            answer = co_await std::move(answering);
        }
    }
    const std::string text = answerText(answer);
    auto writing = asio::async_write(socket, asio::buffer(text), as_tuple(use_awaitable));
    co_await kv::async::withTimeout(std::move(writing), kCommandLineBound);
}

bool CommandSocket::watchedNow() const {
    for (const int fd : watches_) {
        pollfd peer{fd, POLLRDHUP, 0};
        if (::poll(&peer, 1, 0) == 0) return true;
    }
    return false;
}

std::variant<std::string, nlohmann::json> CommandSocket::commandOf(const std::string& line) {
    std::string twice;
    const auto request = kv::json::parseUniqueKeys(line, &twice);
    if (!twice.empty()) return error(3, "the line gives the key \"" + twice + "\" more than once");
    const auto field = request.is_object() ? request.find("command") : request.end();
    if (!request.is_object() || field == request.end() || !field->is_string())
        return error(3, "the line is not a JSON object with a \"command\" text");
    return field->get<std::string>();
}

}  // namespace kv::activation

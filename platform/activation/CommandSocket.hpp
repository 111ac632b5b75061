#pragma once
// The supervisor's command socket: one JSON line each way ("watch" keeps the connection and
// gets a line per change). Root, the supervisor's own user and the application's user may ask,
// and only from the application's program (the peer check); each user holds a bounded number
// of connections at a time, and a refused peer holds none.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kv::activation {

class CommandSocket {
public:
    /// The answer to one command (the "command" text of a line).
    using Answer = std::function<asio::awaitable<nlohmann::json>(std::string command)>;
    /// Why the peer of an accepted connection may not ask; nothing when it may. `program` looks
    /// at the process that connected only (cheap: it runs first, before a place is counted);
    /// `holders` at every process that holds the connection (`fd`), before the peer is read.
    struct PeerCheck {
        std::function<std::optional<std::string>(pid_t pid)> program;
        std::function<std::optional<std::string>(int fd, pid_t pid)> holders;
    };

    /// Writes one line on a kept connection, bounded; false once the peer is gone or does not read.
    using Send = std::function<asio::awaitable<bool>(const nlohmann::json& line)>;
    /// Serves "watch", which keeps its connection: sends lines until it returns, then the
    /// connection closes.
    using Watch = std::function<asio::awaitable<void>(Send send)>;

    CommandSocket(asio::io_context& io, uid_t applicationUser, std::size_t maxConnectionsPerUser, PeerCheck peerCheck,
                  Answer answer, Watch watch = {});

    /// Listens at `path` (mode 0600, owned by the application's user). False when it cannot.
    bool open(const std::filesystem::path& path);
    /// Accepts and answers connections until close().
    asio::awaitable<void> serve();
    /// Stops listening and removes the socket file; answers under way still go out.
    void close();
    /// A "watch" connection is open and its peer has not hung up (an application follows).
    bool watchedNow() const;

    /// An error answer: {"ok":false,"error":{"domain":"KestrelvaneSupervisor",…}}.
    static nlohmann::json error(int code, std::string description);

private:
    using Places = std::map<uid_t, std::size_t>;
    class Place;
    asio::awaitable<void> serveOne(asio::local::stream_protocol::socket socket, std::unique_ptr<Place> place);
    /// The command a line names, or the error answer it gets.
    static std::variant<std::string, nlohmann::json> commandOf(const std::string& line);

    asio::io_context& io_;
    uid_t applicationUser_;
    std::size_t maxConnectionsPerUser_;
    PeerCheck peerCheck_;
    Answer answer_;
    Watch watch_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::filesystem::path path_;
    /// Command connections held by each peer user; a place is given back when its connection ends.
    std::shared_ptr<Places> places_ = std::make_shared<Places>();
    std::set<int> watches_;  // the "watch" connections' descriptors, while they run
};

}  // namespace kv::activation

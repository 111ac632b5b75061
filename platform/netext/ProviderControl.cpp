/*
 * Listens on a Unix socket and lets permitted local users steer the tunnel host with one JSON
 * object per line, answered in JSON lines. Starting prepares the folder and socket file and spawns
 * the accept loop, which checks the peer, takes a place in its user's quota and hands the socket
 * to a session coroutine. The session reads a line, has it handled, writes the reply and repeats
 * until an error, a time-out or a reply marked to close. Coroutines share ownership of the
 * implementation, while the host and the io_context are plain references and must outlive them.
 */
#include "platform/netext/ProviderControl.hpp"

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/async/UseTuple.hpp"
#include "platform/base/JsonKeys.hpp"
#include "platform/netext/detail/HostLog.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/log/Log.hpp"
#include "platform/log/Throttle.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace kv::netext {

namespace {

using json = nlohmann::json;
using kv::async::useTuple;
// Domain of errors the server raises itself. An error from the host keeps its own domain in the
// reply, so a client can tell the two apart.
constexpr const char* kControlErrorDomain = "ProviderControl";

using detail::log;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(const ByteBuffer& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    // Three bytes become four characters, and missing bytes count as zero bits and show as '='.
    // The single byte 0x4D gives chunk 0x4D0000, the indexes 19 and 16, and so "TQ==".
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t chunk = data[i] << 16;
        if (i + 1 < data.size()) chunk |= data[i + 1] << 8;
        if (i + 2 < data.size()) chunk |= data[i + 2];
        out += kBase64[(chunk >> 18) & 63];
        out += kBase64[(chunk >> 12) & 63];
        out += i + 1 < data.size() ? kBase64[(chunk >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kBase64[chunk & 63] : '=';
    }
    return out;
}

// Gives nothing for a length that is no multiple of four, a character outside the alphabet (line
// breaks included) or padding before the last group. Empty text is valid and gives an empty
// buffer.
std::optional<ByteBuffer> decodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    ByteBuffer out;
    out.reserve(text.size() / 4 * 3);
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int a = value(text[i]), b = value(text[i + 1]);
        // Padding counts as zero bits here; whether its byte is written is decided further down.
        int c = text[i + 2] == '=' ? 0 : value(text[i + 2]);
        int d = text[i + 3] == '=' ? 0 : value(text[i + 3]);
        bool lastGroup = i + 4 == text.size();
        if (a < 0 || b < 0 || c < 0 || d < 0 || (!lastGroup && (text[i + 2] == '=' || text[i + 3] == '=')))
            return std::nullopt;
        std::uint32_t chunk = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        // For "TQ==" the values 19 and 16 give chunk 0x4D0000: the first byte 0x4D is written, and
        // the two padded places write none.
        out.push_back(static_cast<std::uint8_t>(chunk >> 16));
        if (text[i + 2] != '=') out.push_back(static_cast<std::uint8_t>(chunk >> 8));
        if (text[i + 3] != '=') out.push_back(static_cast<std::uint8_t>(chunk));
    }
    return out;
}

json errorJson(const kv::Error& error) {
    return {{"domain", error.domain}, {"code", error.code}, {"description", error.description}};
}

/// An error answer after which the server closes the connection.
std::string closingAnswer(int code, const std::string& description) {
    // dump() escapes line breaks inside strings, so the added newline is the only one and ends the
    // answer for a client that reads by line.
    return json{{"ok", false}, {"close", true}, {"error", errorJson({kControlErrorDomain, code, description})}}.dump() +
           "\n";
}

/// Open connections by peer user; a place is given back when its session ends.
struct UserPlaces {
    // Guards the counts, which are raised in the accept loop and lowered by a destructor wherever
    // a session's frame is freed.
    std::mutex mutex;
    std::map<uid_t, std::size_t> held;
};

// Stands for one count that takePlace() has already raised; the constructor does not raise it.
// Copying is ruled out because two copies would give the same place back twice.
class UserPlace {
public:
    UserPlace(std::shared_ptr<UserPlaces> places, uid_t uid) : places_(std::move(places)), uid_(uid) {}
    ~UserPlace() {
        std::lock_guard lock(places_->mutex);
        // A user's entry goes with the last connection, so the map holds no more entries than
        // there are users connected.
        if (--places_->held[uid_] == 0) places_->held.erase(uid_);
    }
    UserPlace(const UserPlace&) = delete;
    UserPlace& operator=(const UserPlace&) = delete;

private:
    std::shared_ptr<UserPlaces> places_;
    uid_t uid_;
};

}  // namespace

std::filesystem::path controlSocketPath(const std::filesystem::path& runDirectory) {
    return runDirectory / "provider-control.sock";
}

class ProviderControlServer::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(asio::io_context& io, TunnelHost& host, ProviderControlOptions options)
        : io_(io), host_(host), options_(std::move(options)), acceptor_(io) {}

    // Returns nothing on success. The accept loop takes shared ownership, so the object must
    // already be held by a shared pointer. The checks on the folder and on an existing file come
    // before the bind, because whoever can write to the folder can replace the socket.
    std::optional<kv::Error> start() {
        auto fail = [](int code, std::string text) { return kv::Error{kControlErrorDomain, code, std::move(text)}; };
        const auto& path = options_.socketPath;
        if (path.empty()) return fail(10, "No control socket path");
        const auto folder = path.parent_path();
        std::error_code ec;
        // The mode is set on a folder made here, whatever the umask; one that existed keeps its
        // own mode and is judged by the checks below.
        if (!std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            if (ec) return fail(10, "The control socket folder could not be created: " + ec.message());
            ::chmod(folder.c_str(), 0755);
        }
        struct stat info{};
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return fail(10, "The control socket folder is not a directory: " + folder.string());
        // The owner must be root or the user this process runs as. Mode 0755 passes, while 1777,
        // as on a shared temporary folder, has the write bit for others and is refused despite its
        // sticky bit.
        if ((info.st_mode & S_IWOTH) || (info.st_uid != 0 && info.st_uid != ::geteuid()))
            return fail(11, "The control socket folder " + folder.string() +
                                " is writable by others or owned by another user; refusing to listen there");
        struct stat existing{};
        // lstat does not follow links, so a symbolic link at the path counts as something other
        // than a socket and is left in place.
        if (::lstat(path.c_str(), &existing) == 0) {
            if (!S_ISSOCK(existing.st_mode)) return fail(10, "Something other than a socket is at " + path.string());
            asio::local::stream_protocol::socket probe(io_);
            // A connection that succeeds shows a live listener, whose file must not be taken away.
            // Otherwise the file is treated as a leftover and unlinked, since bind fails on a path
            // that exists.
            probe.connect(asio::local::stream_protocol::endpoint(path.string()), ec);
            if (!ec) return fail(12, "Another process is listening on " + path.string());
            ::unlink(path.c_str());
        }
        asio::local::stream_protocol::endpoint endpoint(path.string());
        acceptor_.open(endpoint.protocol(), ec);
        // Each step runs only if the one before left no error, so the check after them reports the
        // first failure.
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(10, "The control socket could not listen: " + ec.message());
        ::chmod(path.c_str(), 0600);
        // Mode 0600 admits the owner alone, so the allowed user has to become the owner. The group
        // value -1 leaves the group as it is. A failure is logged and the server goes on,
        // reachable for those the mode still admits.
        if (options_.allowedUser && ::chown(path.c_str(), *options_.allowedUser, static_cast<gid_t>(-1)) != 0)
            KV_WARNING(log(), "control: the socket could not be given to the allowed user");
        kv::async::spawn(io_, acceptLoop(shared_from_this()), "control: accept loop", log());
        KV_INFO(log(), "control: listening on " + path.string());
        return std::nullopt;
    }

    // May be called more than once, and the destructor calls it too. The closure holds shared
    // ownership, so it can run after the server object is gone.
    void stop() {
        auto close = [self = shared_from_this()] {
            std::error_code ignored;
            // Guards the unlink as well: a second stop finds the acceptor closed and does not
            // delete a socket file that another server has since put at the path.
            if (self->acceptor_.is_open()) {
                self->acceptor_.close(ignored);
                ::unlink(self->options_.socketPath.c_str());
            }
            for (auto& weak : self->sessions_)
                if (auto socket = weak.lock()) socket->close(ignored);
            self->sessions_.clear();
        };
        // After the loop has ended nothing runs a queued handler: close here, or the
        // socket file stays behind.
        if (io_.stopped())
            close();
        else
            asio::dispatch(io_, std::move(close));
    }

private:
    using Socket = asio::local::stream_protocol::socket;

    // The kernel recorded these credentials when the peer connected, so they do not come from
    // anything the client sends.
    std::optional<ucred> peerOf(Socket& socket) const {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
            return std::nullopt;
        return credentials;
    }

    // Root, the user this process runs as and the configured user may connect. The file mode alone
    // does not decide.
    bool allowed(const ucred& credentials) const {
        return credentials.uid == 0 || credentials.uid == ::geteuid() ||
               (options_.allowedUser && credentials.uid == *options_.allowedUser);
    }

    /// A place for one more connection of `uid`, or nothing when the user holds the most allowed.
    std::unique_ptr<UserPlace> takePlace(uid_t uid) {
        std::lock_guard lock(places_->mutex);
        // The lookup creates a missing entry with zero, but a refusal leaves no empty entry
        // behind: with a limit of at least 1, a refused user already holds one. A limit of 0 means
        // no limit.
        auto& held = places_->held[uid];
        if (options_.maxConnectionsPerUser != 0 && held >= options_.maxConnectionsPerUser) return nullptr;
        ++held;
        return std::make_unique<UserPlace>(places_, uid);
    }

    // Static, with shared ownership as a parameter, so the coroutine frame keeps the object alive
    // while an accept is pending.
    static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
        kv::async::AcceptCeiling ceiling("control: listener", log());
        kv::log::Throttle overLimitLines, refusedLines;
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(useTuple);
            // stop() closes the acceptor, which cancels the pending accept; this is the way out of
            // the loop. Other errors do not end it.
            if (!self->acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Errors that are not about the descriptor ceiling lead straight to the pause. For
                // the others the ceiling object decides; on an outcome other than refused or
                // paused, the socket it was given is handled below like an accepted one.
                const auto after = kv::async::AcceptCeiling::isCeiling(ec)
                                       ? ceiling.afterFailure(self->acceptor_.native_handle(), socket)
                                       : kv::async::AfterCeiling::paused;
                if (after == kv::async::AfterCeiling::refused) continue;
                if (after == kv::async::AfterCeiling::paused) {
                    // An error that persists would come back at once, and the loop would spin; 10
                    // ms between tries bounds that.
                    asio::steady_timer pause(self->io_, std::chrono::milliseconds(10));
                    co_await pause.async_wait(useTuple);
                    continue;
                }
            }
            ceiling.accepted();
            // Credentials that cannot be read are treated like those of a user who is not allowed.
            const auto peer = self->peerOf(socket);
            if (!peer || !self->allowed(*peer)) {
                KV_WARNING(log(), "control: refused a connection from a user that may not control the proxy");
                continue;  // closed as it goes out of scope
            }
            if (self->options_.peerCheck) {
                // The check returns a reason when it refuses. It runs after the user check and
                // before a place is taken, so a refused peer does not count towards the limit.
                if (auto why = self->options_.peerCheck(socket.native_handle(), peer->pid)) {
                    // The log line is throttled, so a client that keeps retrying cannot flood the
                    // log. The number held back is added to the next line that passes.
                    if (auto earlier = refusedLines.pass())
                        KV_WARNING(log(), fmt::format(
                                              "control: refused a connection from pid {} uid {}: {}{}", peer->pid,
                                              peer->uid, *why,
                                              *earlier ? fmt::format(" ({} more refused since the last line)", *earlier)
                                                       : std::string()));
                    continue;
                }
            }
            auto place = self->takePlace(peer->uid);
            if (!place) {
                // Told why without waiting for the peer: the answer fits an empty socket buffer.
                const auto answer =
                    closingAnswer(6, fmt::format("The user already holds {} control connections, the most allowed",
                                                 self->options_.maxConnectionsPerUser));
                // MSG_DONTWAIT keeps a slow peer from holding up the accept loop, and MSG_NOSIGNAL
                // avoids a SIGPIPE if it has already gone. The result is ignored because the
                // connection closes either way.
                [[maybe_unused]] auto sent =
                    ::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (auto earlier = overLimitLines.pass())
                    KV_WARNING(log(),
                               fmt::format("control: refused a connection from pid {} uid {}: the user already "
                                           "holds {} connections, the most allowed{}",
                                           peer->pid, peer->uid, self->options_.maxConnectionsPerUser,
                                           *earlier ? fmt::format(" ({} more refused since the last line)", *earlier)
                                                    : std::string()));
                continue;
            }
            auto shared = std::make_shared<Socket>(std::move(socket));
            // Finished sessions leave expired entries behind; clearing them at each accept keeps
            // the list close to the number of open connections.
            std::erase_if(self->sessions_, [](const auto& weak) { return weak.expired(); });
            self->sessions_.push_back(shared);
            // The place moves into the session's frame and is given back when that frame is
            // destroyed, however the session ends.
            kv::async::spawn(self->io_, session(self, shared, std::move(place)), "control: session", log());
        }
    }

    /// Writes `text`, bounded by the idle time-out (a peer that does not read is dropped).
    static asio::awaitable<bool> writeAnswer(std::shared_ptr<Impl> self, std::shared_ptr<Socket> socket,
                                             std::string text) {
        // The buffer only refers to the text. As a by-value parameter it lives in this frame until
        // the write has finished or timed out.
        auto writing = kv::async::withTimeout(asio::async_write(*socket, asio::buffer(text), useTuple),
                                              self->options_.idleTimeout);
        auto written = co_await std::move(writing);
        // An empty result means the time-out struck; otherwise the first element is the error of
        // the write. Both give false, and the session ends.
        co_return written && !std::get<0>(*written);
    }

    static asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<Socket> socket,
                                         [[maybe_unused]] std::unique_ptr<UserPlace> place) {  // held to the end
        // Outlives the single read, because a read can take in bytes beyond the newline. Those
        // belong to the next request and are kept for the next pass.
        std::string buffer;
        for (;;) {
            // The time-out spans the read of a whole line, so it also ends a peer that sends part
            // of a request and then stalls.
            auto reading = kv::async::withTimeout(
                asio::async_read_until(*socket, asio::dynamic_buffer(buffer, self->options_.maxRequestSize), '\n',
                                       useTuple),
                self->options_.idleTimeout);
            auto read = co_await std::move(reading);
            if (!read) break;  // idle
            auto [ec, length] = *read;
            if (ec == asio::error::not_found) {  // the buffer is full and holds no newline
                KV_WARNING(log(), fmt::format("control: closed a connection whose request line is longer than {} bytes",
                                              self->options_.maxRequestSize));
                auto text = closingAnswer(
                    5, fmt::format("The request line is longer than {} bytes", self->options_.maxRequestSize));
                auto writing = writeAnswer(self, socket, std::move(text));
                co_await std::move(writing);
                break;
            }
            if (ec) break;
            // The length counts the newline. For {"command":"wake"} it is 19: the first 18
            // characters are the request, and all 19 leave the buffer.
            std::string line = buffer.substr(0, length - 1);
            buffer.erase(0, length);
            json reply = co_await self->handle(line);
            // Replies to malformed requests carry this mark. The reply is written first, so the
            // client learns the reason before the connection closes. Requests of one connection
            // run one after another, since the next line is read after this answer.
            const bool closing = reply.value("close", false);
            auto writing = writeAnswer(self, socket, reply.dump() + "\n");
            if (!co_await std::move(writing) || closing) break;
        }
        std::error_code ignored;
        socket->close(ignored);
    }

    // Turns one request line into the reply object. Malformed requests are answered with a close
    // mark, while an unknown command, bad data, a time-out or an error from the host leaves the
    // connection open for the next request.
    asio::awaitable<json> handle(const std::string& line) {
        std::string twice;
        // A key given twice is reported through the second argument and refused, as it would be
        // unclear which of its values counts.
        json request = kv::json::parseUniqueKeys(line, &twice);
        if (!twice.empty())
            co_return json{{"ok", false},
                           {"close", true},
                           {"error", errorJson({kControlErrorDomain, 1,
                                                "The request gives the key \"" + twice + "\" more than once"})}};
        // The order matters: the later tests are reached only for an object that has the key, so
        // reading the command as a string below cannot fail.
        if (request.is_discarded() || !request.is_object() || !request.contains("command") || !request["command"].is_string())
            co_return json{{"ok", false}, {"close", true},
                           {"error", errorJson({kControlErrorDomain, 1, "The request is not a JSON object with a command"})}};
        json reply{{"ok", true}};
        // Echoed with whatever type it has, so a client can match answers to requests. Requests
        // refused above are answered without it.
        if (request.contains("id")) reply["id"] = request["id"];
        const auto command = request["command"].get<std::string>();
        const auto timeout = options_.requestTimeout;
        // Only the waiting ends here: nothing cancels the call in the host, so a start or stop
        // reported as late may still take effect.
        auto timedOut = [&] {
            reply["ok"] = false;
            reply["error"] = errorJson({kControlErrorDomain, 3, "The " + command + " request did not finish in time"});
        };
        if (command == "start") {
            NETransparentProxyProvider::Options options;
            if (request.contains("options") && request["options"].is_object()) {
                // Values that are not strings are dropped without an error.
                for (auto& [key, value] : request["options"].items())
                    if (value.is_string()) options[key] = value.get<std::string>();
            }
            // Named first: g++ 12 destroys temporaries inside co_await expressions twice.
            std::function<void(std::function<void(std::optional<kv::Error>)>)> call = [this, options](auto done) {
                host_.startTunnel(options, done);
            };
            // Two layers of optional: an empty outer one means the time-out struck, and an empty
            // inner one means the tunnel started without error.
            auto result = co_await kv::async::withTimeout<std::optional<kv::Error>>(std::move(call), timeout);
            if (!result) {
                timedOut();
            } else if (*result) {
                reply["ok"] = false;
                reply["error"] = errorJson(**result);
            }
        } else if (command == "stop") {
            int reason = request.value("reason", static_cast<int>(NEProviderStopReason::userInitiated));
            // The host's callback carries no value, so a fixed true stands for "finished" and an
            // empty result can mean the time-out alone. The sleep command does the same.
            std::function<void(std::function<void(bool)>)> call = [this, reason](auto done) {
                host_.stopTunnel(static_cast<NEProviderStopReason>(reason), [done] { done(true); });
            };
            auto result = co_await kv::async::withTimeout<bool>(std::move(call), timeout);
            if (!result) timedOut();
        } else if (command == "sleep") {
            std::function<void(std::function<void(bool)>)> call = [this](auto done) {
                host_.sleep([done] { done(true); });
            };
            auto result = co_await kv::async::withTimeout<bool>(std::move(call), timeout);
            if (!result) timedOut();
        } else if (command == "wake") {
            host_.wake();
        } else if (command == "status") {
            reply["status"] = std::string(toString(host_.status()));
        } else if (command == "message") {
            // Missing data, data that is not a string and data that does not decode end in the
            // same answer, and the host is not called. An empty string decodes to an empty
            // message, which is sent on.
            auto data = request.contains("data") && request["data"].is_string()
                            ? decodeBase64(request["data"].get<std::string>())
                            : std::optional<ByteBuffer>{};
            if (!data) {
                reply["ok"] = false;
                reply["error"] = errorJson({kControlErrorDomain, 4, "The message data is not base64"});
                co_return reply;
            }
            std::function<void(std::function<void(std::optional<ByteBuffer>)>)> call = [this, data](auto done) {
                host_.sendProviderMessage(*data, done);
            };
            // The outer optional tells a time-out from an answer, the inner one an answer with
            // data from one without. The latter is sent as a JSON null, which differs from the
            // empty string of a reply with no bytes.
            auto result = co_await kv::async::withTimeout<std::optional<ByteBuffer>>(std::move(call), timeout);
            if (!result)
                timedOut();
            else
                reply["data"] = *result ? json(encodeBase64(**result)) : json(nullptr);
        } else {
            reply["ok"] = false;
            reply["error"] = errorJson({kControlErrorDomain, 2, "Unknown command \"" + command + "\""});
        }
        co_return reply;
    }

    asio::io_context& io_;
    TunnelHost& host_;
    ProviderControlOptions options_;
    asio::local::stream_protocol::acceptor acceptor_;
    // Weak, so that the list does not keep the socket of a finished session open; stop() uses it
    // to reach those still running.
    std::vector<std::weak_ptr<asio::local::stream_protocol::socket>> sessions_;
    // Shared with each place handed out, so a place that ends after this object still finds the
    // counts it must lower.
    std::shared_ptr<UserPlaces> places_ = std::make_shared<UserPlaces>();
};

ProviderControlServer::ProviderControlServer(asio::io_context& io, TunnelHost& host, ProviderControlOptions options)
    : impl_(std::make_shared<Impl>(io, host, std::move(options))) {}

// The coroutines may hold the implementation beyond this point, so its own destructor cannot be
// relied on to close the sockets; stop() does it explicitly.
ProviderControlServer::~ProviderControlServer() { impl_->stop(); }

std::optional<kv::Error> ProviderControlServer::start() { return impl_->start(); }

void ProviderControlServer::stop() { impl_->stop(); }

}  // namespace kv::netext

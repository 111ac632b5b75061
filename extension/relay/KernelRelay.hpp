#pragma once
// The relay that joins a flow's socket and its proxy socket inside the kernel (kv::bpf), and
// the choice, made once at start, between it and the splice relay.

#include "extension/relay/SOCKS5Client.hpp"
#include "platform/bpf/SocketJoin.hpp"
#include "platform/netext/Flow.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace kv::ext {

/// How proxied bytes move: through pipes with splice(2), or inside the kernel.
enum class RelayPath { splice, kernel };

/// The kernel relay of the process: the loaded program, the pairs it joined (whose byte
/// counts `refreshCounts` hands on) and one watch thread that waits for the end of stream or
/// error of every joined socket, so that an idle joined pair holds no wait of its own.
class KernelRelays : public std::enable_shared_from_this<KernelRelays> {
public:
    explicit KernelRelays(std::shared_ptr<bpf::SocketJoin> join);
    ~KernelRelays();
    KernelRelays(const KernelRelays&) = delete;
    KernelRelays& operator=(const KernelRelays&) = delete;

    /// The relays for `path`: null for splice, and for kernel when the kernel refuses the
    /// program (the reason is logged and the splice relay stays).
    static std::shared_ptr<KernelRelays> choose(RelayPath path);

    /// Hands what each joined pair passed on since the last call to it (any thread; the
    /// statistics tick calls it before it reads the table).
    void refreshCounts();

    bpf::SocketJoin& join() { return *join_; }

    /// Called on each relay's strand with whether its pair was joined (false: it went to the
    /// splice relay). Set before the first relay starts.
    void setJoinObserver(std::function<void(bool joined)> observer) { observer_ = std::move(observer); }
    void joinTried(bool joined) const {
        if (observer_) observer_(joined);
    }

    /// A joined pair of sockets (the first one the application's), kept alive by the relays
    /// until `remove`.
    class Joined {
    public:
        virtual ~Joined() = default;

    protected:
        Joined() = default;
        /// Bytes passed on since the last call (under the relays' lock, any thread).
        virtual void passed(std::uint64_t fromFirst, std::uint64_t fromSecond) = 0;
        /// One of the sockets (0: first, 1: second) reached its end of stream or failed; each
        /// watched socket reports once (the watch thread, which hands `self` over).
        virtual void seen(std::shared_ptr<Joined> self, int socket, std::uint32_t events) = 0;

    private:
        friend class KernelRelays;
        bpf::JoinedPair pair_;
        int fds_[2] = {-1, -1};
        std::uint64_t key_ = 0;
        std::uint64_t sent_ = 0;
        std::uint64_t received_ = 0;
    };

    /// Joins the two sockets inside the kernel and watches both; an error (the kernel refused the
    /// join, or no watch could be set) leaves nothing joined or watched.
    std::error_code add(const std::shared_ptr<Joined>& joined, int first, int second);
    /// What the pair passed on so far.
    bpf::JoinedBytes bytes(const Joined& joined) const;
    /// Stops watching one socket of the pair (its end was seen).
    void unwatch(Joined& joined, int socket);
    /// Stops watching, takes the pair out of the kernel, brings its counts up to date one last
    /// time and forgets it. Call it before either socket closes.
    void remove(Joined& joined);

private:
    struct Watch;
    void refresh(Joined& joined, const bpf::JoinedBytes& bytes);
    static void watchLoop(std::shared_ptr<Watch> watch);

    std::shared_ptr<bpf::SocketJoin> join_;
    std::function<void(bool)> observer_;
    std::shared_ptr<Watch> watch_;
    std::thread thread_;
};

/// Starts the kernel relay of an opened flow and its proxy connection, with the semantics of
/// the splice relay (kv::ext::startRelay): bytes the proxy sent with its reply reach the
/// application first, each end of a stream is passed on as a half-close once the bytes before
/// it are out, an error ends both. A pair the kernel will not join (a side already ended or
/// reset) goes to the splice relay. Call it on the flow's executor.
void startKernelRelay(std::shared_ptr<KernelRelays> relays, std::shared_ptr<netext::NEAppProxyTCPFlow> flow,
                      SOCKS5Connection connection, ProxyRequestDescription info, ProxyCallbacks callbacks,
                      std::function<void()> finished);

}  // namespace kv::ext

#pragma once
// The kernel relay of the process (kv::bpf's loaded program and the pairs it joined, with the
// thread that takes the program's notices), and the choice, made once at start, between it and
// the splice relay. One joined pair is KernelRelayPair.hpp.

#include "platform/async/FileDescriptor.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/bpf/SocketJoin.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv::ext {

/// How proxied bytes move: through pipes with splice(2), or inside the kernel.
enum class RelayPath { splice, kernel };

/// The kernel relay of the process: the loaded program and the pairs it joined, whose byte
/// counts `refreshCounts` hands on. From the first join on, a thread of its own waits for the
/// program's notices that a socket keeps bytes (its peer's queue is full) and tells the pair.
class KernelRelays : public std::enable_shared_from_this<KernelRelays> {
public:
    /// The relay's waits (the join timer, the look-again waits) run on `clock`, which outlives it.
    KernelRelays(std::shared_ptr<bpf::SocketJoin> join, const kv::Clock& clock)
        : join_(std::move(join)), clock_(clock) {}
    ~KernelRelays();
    KernelRelays(const KernelRelays&) = delete;
    KernelRelays& operator=(const KernelRelays&) = delete;

    /// The relay that runs, chosen once at start, and what it is as one line: "转发方式: "
    /// and the relay, with the reason after a fall back to splice (logged once, and the
    /// extension's status for its supervisor).
    struct Choice {
        std::shared_ptr<KernelRelays> kernel;  // null: splice
        std::string description;
    };
    /// For `path`: splice, or kernel unless the kernel refuses the program; its waits on `clock`.
    static Choice choose(RelayPath path, const kv::Clock& clock);

    const kv::Clock& clock() const { return clock_; }

    /// Hands what each joined pair passed on since the last call to it (any thread; the
    /// statistics tick calls it before it reads the table).
    void refreshCounts();

    /// Called on each relay's strand with whether its pair was joined (false: it went to the
    /// splice relay). Set before the first relay starts.
    void setJoinObserver(std::function<void(bool joined)> observer) { observer_ = std::move(observer); }
    void joinTried(bool joined) const {
        if (observer_) observer_(joined);
    }

    /// When a relayed pair is joined: a pair starts on the splice relay and is joined once it
    /// has lived `lived` or moved `bytes`, so that short connections never pay for the join and
    /// the leave. A zero `lived` joins every pair at once. Set before the first relay starts.
    struct JoinAfter {
        std::chrono::milliseconds lived{250};
        std::uint64_t bytes = 256 * 1024;
    };
    void setJoinAfter(JoinAfter after) { joinAfter_ = after; }
    const JoinAfter& joinAfter() const { return joinAfter_; }

    /// A joined pair of sockets (the first one the application's), counted until `remove`.
    class Joined {
    public:
        virtual ~Joined() = default;

    protected:
        Joined() = default;
        /// Bytes passed on since the last call (under the relays' lock, any thread).
        virtual void passed(std::uint64_t fromFirst, std::uint64_t fromSecond) = 0;
        /// The pair's socket `side` (0: the first) started keeping what it receives in its own
        /// queue, for the pair to move on (from the notices' thread, outside the lock).
        virtual void keeping(int side) = 0;

    private:
        friend class KernelRelays;
        bpf::JoinedPair pair_;
        std::uint64_t sent_ = 0;
        std::uint64_t received_ = 0;
    };

    /// Joins the two sockets inside the kernel and counts what the pair passes on; `takenBy*`
    /// as bpf::SocketJoin::join.
    std::error_code add(const std::shared_ptr<Joined>& joined, int first, int second, std::uint64_t takenByFirst,
                        std::uint64_t takenBySecond);
    /// What the pair passed on so far.
    bpf::JoinedBytes bytes(const Joined& joined) const;
    /// What the pair's socket `side` received, by where it went.
    bpf::ReceivedBytes received(const Joined& joined, int side) const;
    /// The kept bytes of the pair's socket `side` that were moved to its peer, in total.
    void setMoved(const Joined& joined, int side, std::uint64_t total);
    /// Takes the pair out of the kernel, brings its counts up to date one last time and
    /// forgets it. Call it before either socket closes.
    void remove(const Joined& joined);

private:
    void refresh(Joined& joined, const bpf::JoinedBytes& bytes);
    /// Starts the notices' thread once (under the lock).
    void watchNotices();

    std::shared_ptr<bpf::SocketJoin> join_;
    const kv::Clock& clock_;
    std::function<void(bool)> observer_;
    JoinAfter joinAfter_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Joined>> joined_;
    std::unordered_map<std::uint64_t, std::pair<std::weak_ptr<Joined>, int>> sockets_;  // by cookie
    kv::UniqueFd stopNotices_;  // an eventfd: written to end the thread
    std::thread notices_;
};

}  // namespace kv::ext

// The load of the relay torture run (bench/relay-torture.sh): many transfers at once through a
// relay, both ends of each ours. Every direction of a transfer is a stamped pattern (each 16-byte
// block names its transfer, direction and offset), checked byte by byte where it arrives, and
// every end is checked at both ends against what the other end did (docs/relay.md, "The torture
// run", says which end each side must see).
//
//   RelayTorture CASE COUNT [SEED]   runs COUNT transfers of CASE; one RESULT line, then a line
//                                    for each failed transfer; status 1 on any failure
//   RelayTorture --cases             the cases, one a line: name, transfers at once, kinds
//   RelayTorture --self-check        every case straight over loopback (no relay) must pass, and
//                                    each relay fault planted where the client reads must be caught
//
// Environment: KV_TORTURE_LISTEN (address:port of the server, default 127.0.0.1:9000),
// KV_TORTURE_LISTEN_NETNS (a network namespace file: the server listens there, the client stays
// in the namespace the program started in), KV_TORTURE_TARGET (where the client connects,
// default the server's address), KV_TORTURE_STALL (seconds a transfer may make no progress
// before its missing ends are counted, default 20), KV_TORTURE_STOP_MS (how long a stopping
// reader stops, default 2000), KV_TORTURE_RESET_MAY_END_CLEANLY=1 (the path passes a reset on as
// a clean end, as a SOCKS5 server may: such an end of any correct prefix is counted apart, not as
// wrong).

#include "platform/async/EventLoopThread.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/UseTuple.hpp"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

namespace {

using asio::ip::tcp;
using asio::experimental::awaitable_operators::operator&&;
using kv::async::useTuple;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

// ---- the stamped pattern ------------------------------------------------------------------
// Block i of a stream: transfer id (4 bytes), direction ('U' or 'D'), i (6 bytes), and 5 bytes of
// a hash of the three. Any 31 bytes hold a whole block, so any run names where it came from.

constexpr std::size_t kBlock = 16;
enum class Direction : std::uint8_t { up = 'U', down = 'D' };

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::uint64_t stampHash(std::uint32_t id, std::uint8_t direction, std::uint64_t index) {
    return mix((std::uint64_t{id} << 8 | direction) ^ mix(index));
}

void stamp(std::uint32_t id, Direction direction, std::uint64_t index, std::uint8_t* out) {
    const auto d = static_cast<std::uint8_t>(direction);
    const auto hash = stampHash(id, d, index);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(id >> (8 * i));
    out[4] = d;
    for (int i = 0; i < 6; ++i) out[5 + i] = static_cast<std::uint8_t>(index >> (8 * i));
    for (int i = 0; i < 5; ++i) out[11 + i] = static_cast<std::uint8_t>(hash >> (8 * i));
}

/// `size` bytes of the stream (id, direction) from `offset`.
void fillPattern(std::uint32_t id, Direction direction, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    std::uint8_t block[kBlock];
    while (size > 0) {
        const auto index = offset / kBlock;
        const auto within = static_cast<std::size_t>(offset % kBlock);
        const auto n = std::min(size, kBlock - within);
        if (within == 0 && n == kBlock) {
            stamp(id, direction, index, out);
        } else {
            stamp(id, direction, index, block);
            std::memcpy(out, block + within, n);
        }
        out += n;
        offset += n;
        size -= n;
    }
}

/// Where a run of received bytes came from: the stream and the offset of its first byte.
struct Source {
    std::uint32_t id = 0;
    Direction direction = Direction::up;
    std::int64_t offset = 0;
};

/// The first whole block among the first 31 bytes: where it starts, and its source.
std::optional<std::pair<std::size_t, Source>> findBlock(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < kBlock && at + kBlock <= size; ++at) {
        const std::uint8_t* b = data + at;
        if (b[4] != 'U' && b[4] != 'D') continue;
        std::uint32_t id = 0;
        std::uint64_t index = 0, hash = 0;
        for (int i = 0; i < 4; ++i) id |= std::uint32_t{b[i]} << (8 * i);
        for (int i = 0; i < 6; ++i) index |= std::uint64_t{b[5 + i]} << (8 * i);
        for (int i = 0; i < 5; ++i) hash |= std::uint64_t{b[11 + i]} << (8 * i);
        if ((stampHash(id, b[4], index) & 0xff'ffff'ffffull) != hash) continue;
        return std::pair{at, Source{id, static_cast<Direction>(b[4]), static_cast<std::int64_t>(index * kBlock)}};
    }
    return std::nullopt;
}

/// The source of `data[0]`, where a block among its first 31 bytes names one.
std::optional<Source> decode(const std::uint8_t* data, std::size_t size) {
    auto block = findBlock(data, size);
    if (!block) return std::nullopt;
    auto source = block->second;
    source.offset -= static_cast<std::int64_t>(block->first);
    return source;
}

std::string hex(const std::uint8_t* data, std::size_t size) {
    std::string out;
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, i % 16 == 15 || i + 1 == size ? "%02x" : "%02x ", data[i]);
        out += byte;
        if (i % 16 == 15 && i + 1 < size) out += " | ";
    }
    return out;
}

std::string describe(const std::optional<Source>& source) {
    if (!source) return "no stamped pattern";
    return "transfer " + std::to_string(source->id) + (source->direction == Direction::up ? " up" : " down") + " at " +
           std::to_string(source->offset);
}

// ---- checking one received stream ---------------------------------------------------------

/// A run of received bytes after the first wrong one, and where it came from.
struct Segment {
    std::uint64_t at = 0, length = 0;
    std::optional<Source> from;
};

class StreamCheck {
public:
    StreamCheck(std::uint32_t id, Direction direction) : id_(id), direction_(direction) {}

    void take(const std::uint8_t* data, std::size_t size) {
        expected_.resize(std::max(expected_.size(), size));
        fillPattern(id_, direction_, received, expected_.data(), size);
        if (!diagnosing_ && std::memcmp(data, expected_.data(), size) == 0) {
            received += size;
            return;
        }
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == expected_[i]) continue;
            ++wrong;
            if (!firstWrong) {
                firstWrong = received + i;
                const auto shown = std::min<std::size_t>(32, size - i);
                dump = "received " + hex(data + i, shown) + "; sent there " + hex(expected_.data() + i, shown) +
                       "; the received bytes are " + describe(decode(data + i, size - i));
                diagnosing_ = true;
                segments.push_back(Segment{received + i, 0, decode(data + i, size - i)});
                follow(data + i, size - i, received + i);
                received += size;
                countRest(data, i + 1, size);
                return;
            }
        }
        if (diagnosing_) follow(data, size, received);
        received += size;
    }

    std::uint64_t received = 0;
    std::uint64_t wrong = 0;
    std::optional<std::uint64_t> firstWrong;
    std::string dump;
    std::vector<Segment> segments;  // from the first wrong byte on, at most kSegments

private:
    static constexpr std::size_t kSegments = 8;

    void countRest(const std::uint8_t* data, std::size_t from, std::size_t size) {
        for (std::size_t i = from; i < size; ++i) wrong += data[i] != expected_[i];
    }

    /// Extends the last segment over `data` (received from `at` on) while it goes on as its
    /// source would, and starts a new one where it does not.
    void follow(const std::uint8_t* data, std::size_t size, std::uint64_t at) {
        std::vector<std::uint8_t> pattern;
        std::size_t i = 0;
        while (i < size && diagnosing_) {
            auto& segment = segments.back();
            if (segment.from) {
                const auto offset = segment.from->offset + static_cast<std::int64_t>(segment.length);
                std::size_t same = 0;
                if (offset >= 0) {
                    pattern.resize(size - i);
                    fillPattern(segment.from->id, segment.from->direction, static_cast<std::uint64_t>(offset),
                                pattern.data(), size - i);
                    while (same < size - i && data[i + same] == pattern[same]) ++same;
                }
                segment.length += same;
                i += same;
                if (i == size) break;
                if (segment.length == 0) {
                    segment.from.reset();  // its own start does not match: unknown bytes
                    continue;
                }
                startSegment(at + i, decode(data + i, size - i));
                continue;
            }
            // Unknown bytes: up to the next whole block, looked for a block at a time.
            std::size_t skip = 0;
            std::optional<Source> found;
            while (i + skip + kBlock <= size) {
                if (auto block = findBlock(data + i + skip, size - i - skip)) {
                    skip += block->first;
                    found = block->second;
                    break;
                }
                skip += kBlock;
            }
            if (!found) {
                segment.length += size - i;
                break;
            }
            segment.length += skip;
            i += skip;
            if (segment.length == 0) {
                segment.from = found;
            } else {
                startSegment(at + i, found);
            }
        }
    }

    void startSegment(std::uint64_t at, std::optional<Source> from) {
        if (segments.size() == kSegments) {
            diagnosing_ = false;
            return;
        }
        segments.push_back(Segment{at, 0, from});
    }

    std::uint32_t id_;
    Direction direction_;
    std::vector<std::uint8_t> expected_;
    bool diagnosing_ = false;
};

// ---- what a transfer does --------------------------------------------------------------------

enum class Reader { fast, crossing, stopping, trickle };

const char* nameOf(Reader reader) {
    switch (reader) {
        case Reader::fast: return "fast";
        case Reader::crossing: return "crossing";
        case Reader::stopping: return "stopping";
        case Reader::trickle: return "trickle";
    }
    return "?";
}

/// What one end does.
struct SidePlan {
    std::uint64_t send = 0;         // pattern bytes it sends, then its FIN
    bool afterPeerEnd = false;      // it sends only once the other end's end was read
    std::uint64_t pauseAt = ~0ull;  // its writer stops for `pause` after this many bytes
    std::chrono::milliseconds pause{0};
    std::optional<std::uint64_t> resetAfterSent;      // reset (SO_LINGER 0) once it has sent this much, no FIN
    std::optional<std::uint64_t> resetAfterReceived;  // reset once it has read this much (or the end)
    bool resetAfterFin = false;                       // with resetAfterReceived: only after its own FIN
    Reader reader = Reader::fast;

    bool resets() const { return resetAfterSent || resetAfterReceived; }
};

struct Plan {
    std::uint32_t id = 0;
    std::string kind;
    SidePlan client, server;
};

std::string describe(const SidePlan& side) {
    std::ostringstream out;
    out << "sends " << side.send << (side.afterPeerEnd ? " after the other end" : "") << ", reader "
        << nameOf(side.reader);
    if (side.pause.count() > 0) out << ", pauses " << side.pause.count() << " ms at " << side.pauseAt;
    if (side.resetAfterSent) out << ", resets after sending " << *side.resetAfterSent;
    if (side.resetAfterReceived) {
        out << ", resets after reading " << *side.resetAfterReceived << (side.resetAfterFin ? " and its FIN" : "");
    }
    return out.str();
}

class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t between(std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(engine_);
    }
    /// Spread over the orders of magnitude between them (small sizes as often as large ones).
    std::uint64_t spread(std::uint64_t low, std::uint64_t high) {
        const double a = std::log(static_cast<double>(low + 1)), b = std::log(static_cast<double>(high + 1));
        const double x = std::uniform_real_distribution<double>(a, b)(engine_);
        return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::exp(x)) - 1, low, high);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[between(0, from.size() - 1)];
    }

private:
    std::mt19937_64 engine_;
};

constexpr std::uint64_t kJoinBytes = 256 * KiB;  // KernelRelays::JoinAfter's byte count

/// A reset at some point of `side`'s life: after sending some of its bytes, after reading some of
/// the other end's, or after its own FIN while it still reads.
void planReset(SidePlan& side, std::uint64_t peerSends, Random& random) {
    switch (random.between(0, 2)) {
        case 0: side.resetAfterSent = random.between(0, side.send); break;
        case 1: side.resetAfterReceived = random.between(0, peerSends); break;
        default:
            side.resetAfterReceived = random.between(0, peerSends);
            side.resetAfterFin = true;
            break;
    }
}

const std::vector<std::string>& allKinds() {
    static const std::vector<std::string> kinds{
        "small",   "at-join",           "time-join",         "upload",       "download",    "both", "bound", "stopped",
        "trickle", "half-close-client", "half-close-server", "reset-client", "reset-server"};
    return kinds;
}

/// One transfer of `kind`; sizes above `cap` are cut to it.
Plan makePlan(const std::string& kind, std::uint32_t id, std::uint64_t cap, Random& random) {
    Plan plan;
    plan.id = id;
    plan.kind = kind;
    auto& c = plan.client;
    auto& s = plan.server;
    if (kind == "small") {
        c.send = random.spread(0, 64 * KiB);
        s.send = random.spread(0, 64 * KiB);
    } else if (kind == "at-join") {
        // Around the join's byte count: joined just before, at, or just after the last byte.
        const auto near = [&] { return kJoinBytes - 16 * KiB + random.between(0, 32 * KiB); };
        switch (random.between(0, 2)) {
            case 0:
                c.send = near();
                s.send = random.between(0, 1024);
                break;
            case 1:
                c.send = random.between(0, 1024);
                s.send = near();
                break;
            default:
                c.send = near();
                s.send = near();
                break;
        }
    } else if (kind == "time-join") {
        // A quiet moment past the join's time with bytes on their way, then more.
        for (SidePlan* side : {&c, &s}) {
            side->pauseAt = random.between(1, 32 * KiB);
            side->pause = std::chrono::milliseconds(random.between(260, 400));
            side->send = side->pauseAt + random.spread(64 * KiB, MiB);
        }
    } else if (kind == "upload") {
        c.send = random.between(MiB, 4 * MiB);
        s.send = random.spread(0, 64 * KiB);
    } else if (kind == "download") {
        c.send = random.between(0, 256);
        s.send = random.between(MiB, 8 * MiB);
        s.afterPeerEnd = random.chance(0.5);
    } else if (kind == "both") {
        c.send = random.between(MiB, 4 * MiB);
        s.send = random.between(MiB, 4 * MiB);
    } else if (kind == "bound") {
        // Readers that let more than the kernel relay's bound (1 MiB) wait, again and again.
        s.send = random.between(4 * MiB, 12 * MiB);
        c.reader = Reader::crossing;
        c.send = random.between(2 * MiB, 6 * MiB);
        s.reader = Reader::crossing;
    } else if (kind == "stopped") {
        s.send = random.between(2 * MiB, 6 * MiB);
        c.reader = Reader::stopping;
        if (random.chance(0.5)) {
            c.send = random.between(MiB, 3 * MiB);
            s.reader = Reader::stopping;
        }
    } else if (kind == "trickle") {
        c.send = random.spread(64 * KiB, MiB);
        s.send = random.spread(64 * KiB, MiB);
        c.reader = s.reader = Reader::trickle;
    } else if (kind == "half-close-client") {
        // The client's FIN first; the server's bytes go on after it.
        c.send = random.spread(0, MiB);
        s.send = random.between(512 * KiB, 3 * MiB);
        s.afterPeerEnd = true;
    } else if (kind == "half-close-server") {
        s.send = random.spread(0, 2 * MiB);
        c.send = random.between(512 * KiB, 3 * MiB);
        c.afterPeerEnd = true;
    } else if (kind == "reset-client" || kind == "reset-server") {
        c.send = random.spread(0, 3 * MiB);
        s.send = random.spread(0, 3 * MiB);
        if (kind == "reset-client") {
            planReset(c, s.send, random);
        } else {
            planReset(s, c.send, random);
        }
    }
    for (SidePlan* side : {&c, &s}) {
        side->send = std::min(side->send, cap);
        if (side->resetAfterSent) side->resetAfterSent = std::min(*side->resetAfterSent, side->send);
    }
    if (c.resetAfterReceived) c.resetAfterReceived = std::min(*c.resetAfterReceived, s.send);
    if (s.resetAfterReceived) s.resetAfterReceived = std::min(*s.resetAfterReceived, c.send);
    return plan;
}

struct CaseSpec {
    std::string name;
    int atOnce;
    std::vector<std::string> kinds;
    std::uint64_t cap;
};

const std::vector<CaseSpec>& cases() {
    static const std::vector<CaseSpec> all = [] {
        std::vector<CaseSpec> list;
        for (const auto& kind : allKinds()) list.push_back({kind, kind == "small" ? 16 : 4, {kind}, ~0ull});
        list.push_back({"one-at-a-time", 1, allKinds(), ~0ull});
        list.push_back({"mixed-16", 16, allKinds(), 2 * MiB});
        list.push_back({"mixed-100", 100, allKinds(), 512 * KiB});
        return list;
    }();
    return all;
}

// ---- one end of a transfer ----------------------------------------------------------------

enum class End { none, clean, reset, failed, self, stalled };

/// What one end did and saw. A reset shows on whichever call touches the socket first: where
/// the writer's send takes it (ECONNRESET, or EPIPE), the reader's next read returns 0 as if the
/// stream had ended cleanly, so a reset seen by either counts, whatever the order.
struct Side {
    explicit Side(std::uint32_t id, Direction in) : in(id, in) {}
    StreamCheck in;           // the other end's stream
    std::uint64_t wrote = 0;  // bytes its kernel took
    bool fin = false;         // it shut its sending down after all its bytes
    bool reset = false;       // it closed with SO_LINGER 0 (its plan, or the stall bound)
    bool sawClean = false, sawReset = false, sawSelf = false, stalled = false;
    std::uint64_t cleanAt = 0, resetAt = 0;  // bytes read when it saw them
    std::string error;                       // another error of a read or write

    End end() const {
        if (sawReset) return End::reset;
        if (!error.empty()) return End::failed;
        if (sawClean) return End::clean;
        if (sawSelf) return End::self;
        return stalled ? End::stalled : End::none;
    }
};

/// A relay's fault, planted where the client's end reads (for the self-check alone).
enum class Plant { none, reorder, duplicate, foreign, cut, resetAsEnd, spuriousReset };

struct Options {
    tcp::endpoint listen;
    std::optional<tcp::endpoint> target;  // else where the server listens
    Plant plant = Plant::none;
    std::chrono::seconds stall{20};
    std::chrono::milliseconds stop{2000};
    bool resetMayEndCleanly = false;  // the path passes a reset on as a clean end (a SOCKS5 server)
};

/// A wait that another coroutine of the same loop ends.
class Event {
public:
    explicit Event(const asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}
    void set() {
        set_ = true;
        timer_.cancel();
    }
    bool isSet() const { return set_; }
    /// True once set; false when `bound` passed first.
    asio::awaitable<bool> wait(Clock::duration bound) {
        if (set_) co_return true;
        timer_.expires_after(bound);
        co_await timer_.async_wait(useTuple);
        co_return set_;
    }

private:
    asio::steady_timer timer_;
    bool set_ = false;
};

std::int64_t ticks() { return Clock::now().time_since_epoch().count(); }

/// Runs one end: its reader and writer side by side on `socket`, as `plan` says.
class TransferEnd {
public:
    TransferEnd(tcp::socket& socket, Side& side, const SidePlan& plan, std::uint32_t id, Direction out,
                const Options& options, std::atomic<std::int64_t>& progress, std::uint64_t seed)
        : socket_(socket),
          side_(side),
          plan_(plan),
          id_(id),
          out_(out),
          options_(options),
          progress_(progress),
          random_(seed),
          peerEnded_(socket.get_executor()),
          finished_(socket.get_executor()) {}

    asio::awaitable<void> run() {
        co_await (read() && write());
        if (!closed_) {
            std::error_code ignored;
            socket_.close(ignored);
            closed_ = true;
        }
    }

    /// Ends it now: the stall bound passed.
    void abort() {
        if (closed_) return;
        if (!side_.sawClean && !side_.sawReset) side_.stalled = true;
        side_.reset = true;  // the other end may see this reset
        closeWithReset();
    }

private:
    void closeWithReset() {
        std::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
        closed_ = true;
    }

    void resetNow() {
        if (closed_) return;
        side_.reset = true;
        side_.sawSelf = true;
        closeWithReset();
    }

    /// Takes `n` read bytes as a faulty relay would have passed them on; true where it ends the
    /// stream there.
    bool plant(std::uint8_t* data, std::size_t n) {
        planted_ = true;
        switch (options_.plant) {
            case Plant::reorder:  // two chunks swapped
                if (n >= 2048) std::swap_ranges(data, data + 1024, data + 1024);
                break;
            case Plant::duplicate:  // a chunk twice
                side_.in.take(data, std::min<std::size_t>(n, 1024));
                break;
            case Plant::foreign:  // another transfer's bytes
                fillPattern(id_ + 1, Direction::down, side_.in.received, data, std::min<std::size_t>(n, 256));
                break;
            case Plant::cut:  // a clean end after the first bytes
                side_.in.take(data, n);
                side_.sawClean = true;
                side_.cleanAt = side_.in.received;
                return true;
            case Plant::spuriousReset:  // a reset that was never sent
                side_.in.take(data, n);
                side_.sawReset = true;
                side_.resetAt = side_.in.received;
                return true;
            case Plant::resetAsEnd:
            case Plant::none: planted_ = false; break;
        }
        side_.in.take(data, n);
        progressed();
        return false;
    }

    /// An error of a read or a write on the socket.
    void failed(const std::error_code& ec) {
        if (options_.plant == Plant::resetAsEnd && out_ == Direction::up && ec == asio::error::connection_reset) {
            side_.sawClean = true;  // a reset passed on as a clean end
            side_.cleanAt = side_.in.received;
            return;
        }
        if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
            if (!std::exchange(side_.sawReset, true)) side_.resetAt = side_.in.received;
        } else if (side_.error.empty()) {
            side_.error = ec.message();
        }
    }

    void progressed() { progress_.store(ticks(), std::memory_order_relaxed); }

    asio::awaitable<void> sleep(std::chrono::milliseconds time) {
        asio::steady_timer timer(socket_.get_executor(), time);
        co_await timer.async_wait(useTuple);
    }

    asio::awaitable<void> read() {
        std::vector<std::uint8_t> buffer(64 * KiB);
        std::uint64_t sincePause = 0, burst = random_.between(5 * MiB / 4, 2 * MiB);
        const std::uint64_t stopAt = random_.between(256 * KiB, 3 * MiB / 2);
        bool stopped = false;
        for (std::uint64_t reads = 0;; ++reads) {
            std::size_t want = buffer.size();
            switch (plan_.reader) {
                case Reader::fast: break;
                case Reader::crossing:
                    if (sincePause >= burst) {
                        co_await sleep(std::chrono::milliseconds(random_.between(100, 300)));
                        sincePause = 0;
                        burst = random_.between(5 * MiB / 4, 2 * MiB);
                    }
                    break;
                case Reader::stopping:
                    if (!stopped && side_.in.received >= stopAt) {
                        stopped = true;
                        co_await sleep(options_.stop);
                    }
                    break;
                case Reader::trickle:
                    want = static_cast<std::size_t>(random_.between(1, 512));
                    if (reads % 64 == 63) co_await sleep(1ms);
                    break;
            }
            if (plan_.resetAfterReceived && side_.in.received >= *plan_.resetAfterReceived) {
                if (plan_.resetAfterFin) co_await finished_.wait(options_.stall * 4);
                resetNow();
            }
            if (closed_) break;
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), want), useTuple);
            if (n > 0 && out_ == Direction::up && options_.plant != Plant::none && !planted_) {
                if (plant(buffer.data(), n)) break;
                continue;
            }
            if (n > 0) {
                side_.in.take(buffer.data(), n);
                sincePause += n;
                progressed();
            }
            if (!ec) continue;
            if (closed_) break;
            if (ec == asio::error::eof) {
                side_.sawClean = true;
                side_.cleanAt = side_.in.received;
            } else {
                failed(ec);
            }
            break;
        }
        peerEnded_.set();
        // The end came before the count it was to reset after: it resets at the end.
        if (plan_.resetAfterReceived && !closed_) {
            if (plan_.resetAfterFin) co_await finished_.wait(options_.stall * 4);
            resetNow();
        }
    }

    asio::awaitable<void> write() {
        if (plan_.afterPeerEnd) co_await peerEnded_.wait(options_.stall * 4);
        std::vector<std::uint8_t> chunk;
        const std::uint64_t limit = plan_.resetAfterSent ? *plan_.resetAfterSent : plan_.send;
        bool paused = false;
        while (side_.wrote < limit && !closed_) {
            if (!paused && side_.wrote >= plan_.pauseAt) {
                paused = true;
                co_await sleep(plan_.pause);
                if (closed_) break;
            }
            std::uint64_t size = 0;
            switch (random_.between(0, 3)) {
                case 0: size = random_.between(1, 1500); break;
                case 1: size = random_.between(1, 64 * KiB); break;
                default: size = random_.between(64 * KiB, 256 * KiB); break;
            }
            size = std::min(size, limit - side_.wrote);
            if (side_.wrote < plan_.pauseAt && !paused) size = std::min(size, plan_.pauseAt - side_.wrote);
            chunk.resize(static_cast<std::size_t>(size));
            fillPattern(id_, out_, side_.wrote, chunk.data(), chunk.size());
            for (std::size_t at = 0; at < chunk.size() && !closed_;) {
                auto [ec, n] =
                    co_await socket_.async_write_some(asio::buffer(chunk.data() + at, chunk.size() - at), useTuple);
                at += n;
                side_.wrote += n;
                if (n > 0) progressed();
                if (ec) {
                    if (!closed_) failed(ec);
                    finished_.set();
                    co_return;
                }
            }
        }
        if (closed_) {
            finished_.set();
            co_return;
        }
        if (plan_.resetAfterSent) {
            resetNow();
            finished_.set();
            co_return;
        }
        std::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            failed(ec);
        } else {
            side_.fin = true;
        }
        finished_.set();
    }

    tcp::socket& socket_;
    Side& side_;
    const SidePlan& plan_;
    std::uint32_t id_;
    Direction out_;
    const Options& options_;
    std::atomic<std::int64_t>& progress_;
    Random random_;
    Event peerEnded_;  // the reader saw the other end's end
    Event finished_;   // the writer sent its FIN (or gave up)
    bool closed_ = false;
    bool planted_ = false;
};

// ---- a transfer, shared by the client's loop and the server's --------------------------------

constexpr std::array<std::uint8_t, 4> kMagic{'K', 'V', 'T', 'T'};
constexpr std::size_t kHeader = 12;  // magic, id, id ^ 0xa5a5a5a5: the client's first bytes

std::array<std::uint8_t, kHeader> header(std::uint32_t id) {
    std::array<std::uint8_t, kHeader> out{};
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<std::uint8_t>(id >> (8 * i));
        out[8 + i] = static_cast<std::uint8_t>((id ^ 0xa5a5a5a5u) >> (8 * i));
    }
    return out;
}

struct Transfer {
    Transfer(Plan p, const asio::any_io_executor& clientLoop, std::uint64_t seed)
        : plan(std::move(p)),
          client(plan.id, Direction::down),
          server(plan.id, Direction::up),
          serverReady(clientLoop),
          serverDone(clientLoop),
          seed(seed) {}
    Plan plan;
    Side client;  // the client's loop alone
    Side server;  // the server's loop alone until serverDone
    std::atomic<std::int64_t> progress{ticks()};
    Event serverReady;  // set on the client's loop: the server read the header
    Event serverDone;   // set on the client's loop: the server's end finished
    std::uint64_t seed;
    std::string clientError, serverError;  // failures that are neither bytes nor ends

    // The server's loop alone.
    bool serverStarted = false, serverGivenUp = false, serverFinished = false;
    TransferEnd* serverEnd = nullptr;
};

struct Shared {
    Options options;
    asio::any_io_executor clientLoop, serverLoop;
    std::mutex mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<Transfer>> transfers;
    std::vector<std::string> orphans;  // server connections that matched no transfer

    std::shared_ptr<Transfer> find(std::uint32_t id) {
        std::lock_guard lock(mutex);
        auto it = transfers.find(id);
        return it == transfers.end() ? nullptr : it->second;
    }
};

/// On the server's loop: the server's end is over; tells the client's loop.
void serverFinished(Shared& shared, const std::shared_ptr<Transfer>& t) {
    if (std::exchange(t->serverFinished, true)) return;
    t->serverEnd = nullptr;
    asio::post(shared.clientLoop, [t] { t->serverDone.set(); });
}

asio::awaitable<void> serveConnection(tcp::socket socket, Shared& shared) {
    std::array<std::uint8_t, kHeader> got{};
    asio::steady_timer bound(socket.get_executor(), shared.options.stall);
    bound.async_wait([&socket](std::error_code ec) {
        if (!ec) socket.close(ec);
    });
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(got), useTuple);
    bound.cancel();
    auto orphan = [&](const std::string& why) {
        std::lock_guard lock(shared.mutex);
        shared.orphans.push_back("a server connection " + why + " (" + std::to_string(n) +
                                 " bytes: " + hex(got.data(), n) + ")");
    };
    if (ec) {
        orphan("ended before a whole header: " + ec.message());
        co_return;
    }
    std::uint32_t id = 0, check = 0;
    for (int i = 0; i < 4; ++i) {
        id |= std::uint32_t{got[4 + i]} << (8 * i);
        check |= std::uint32_t{got[8 + i]} << (8 * i);
    }
    auto t = std::equal(kMagic.begin(), kMagic.end(), got.begin()) && (id ^ 0xa5a5a5a5u) == check ? shared.find(id)
                                                                                                  : nullptr;
    if (!t || t->serverStarted || t->serverGivenUp) {
        orphan(t ? "for a transfer that already had one, or was given up" : "with a header of no transfer");
        std::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        co_return;
    }
    t->serverStarted = true;
    asio::post(shared.clientLoop, [t] { t->serverReady.set(); });
    TransferEnd end(socket, t->server, t->plan.server, id, Direction::down, shared.options, t->progress,
                    mix(t->seed ^ 1));
    t->serverEnd = &end;
    co_await end.run();
    serverFinished(shared, t);
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, Shared& shared) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(useTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), shared), asio::detached);
    }
}

/// On the client's loop: the client's end of one transfer, then the wait for the server's.
asio::awaitable<void> runTransfer(const std::shared_ptr<Transfer>& t, Shared& shared) {
    const auto& options = shared.options;
    tcp::socket socket(co_await asio::this_coro::executor);
    std::optional<TransferEnd> end;
    auto abortClient = [&] {
        if (end) end->abort();
    };
    // The stall watch: no byte moved either way for the bound.
    asio::steady_timer watch(socket.get_executor());
    bool over = false;
    std::function<void(std::error_code)> look = [&](std::error_code ec) {
        if (ec || over) return;
        const auto idle = Clock::now().time_since_epoch() - Clock::duration(t->progress.load());
        if (idle >= options.stall) {
            abortClient();
            if (!end) {
                std::error_code ignored;
                socket.close(ignored);
            }
            asio::post(shared.serverLoop, [t, &shared] {
                if (t->serverEnd) {
                    t->serverEnd->abort();
                } else if (!t->serverStarted) {
                    t->serverGivenUp = true;
                    t->server.stalled = true;
                    serverFinished(shared, t);
                }
            });
            return;
        }
        watch.expires_after(500ms);
        watch.async_wait(look);
    };
    watch.expires_after(500ms);
    watch.async_wait(look);

    auto [connectError] = co_await socket.async_connect(*options.target, useTuple);
    if (connectError) {
        t->clientError = "connect: " + connectError.message();
    } else {
        t->progress = ticks();
        const auto first = header(t->plan.id);
        auto [writeError, n] = co_await asio::async_write(socket, asio::buffer(first), useTuple);
        if (writeError) {
            t->clientError = "the header: " + writeError.message();
        } else {
            // A client that resets does so once the server has its header: a connection reset
            // before it could not be told from another's.
            bool ready = true;
            if (t->plan.client.resets()) ready = co_await t->serverReady.wait(options.stall);
            if (!ready) {
                t->clientError = "the server got no header";
            } else {
                end.emplace(socket, t->client, t->plan.client, t->plan.id, Direction::up, options, t->progress,
                            mix(t->seed ^ 2));
                co_await end->run();
            }
        }
    }
    std::error_code ignored;
    socket.close(ignored);
    // The server's end: it finishes, or the stall watch (still running) gives it up.
    if (!t->serverDone.isSet()) {
        if (!co_await t->serverDone.wait(options.stall * 3)) t->serverError = "the server's end never finished";
    }
    over = true;
    watch.cancel();
    end.reset();
}

// ---- judging ----------------------------------------------------------------------------------

struct Totals {
    bool resetMayEndCleanly = false;
    std::uint64_t transfers = 0, bytes = 0, wrongBytes = 0, missingEnds = 0, doubledEnds = 0, wrongEnds = 0,
                  unexplained = 0, resetsEndedCleanly = 0;
    std::vector<std::string> failures;
};

const char* nameOf(End end) {
    switch (end) {
        case End::none: return "none";
        case End::clean: return "a clean end";
        case End::reset: return "a reset";
        case End::failed: return "an error";
        case End::self: return "its own reset first";
        case End::stalled: return "nothing (stalled)";
    }
    return "?";
}

/// The stream `sender` sent, as `receiver` saw it; adds what is wrong to `problems`.
void judge(const char* direction, const Side& sender, const Side& receiver, std::uint64_t planned, Totals& totals,
           std::vector<std::string>& problems) {
    const auto& in = receiver.in;
    totals.bytes += in.received;
    const auto end = receiver.end();
    std::ostringstream what;
    what << direction << ": " << in.received << " of " << sender.wrote << " sent (" << planned << " planned"
         << (sender.fin ? ", then its FIN" : "") << (sender.reset ? ", then its reset" : "") << "); saw "
         << nameOf(end);
    if (receiver.sawClean) what << ", a clean end after " << receiver.cleanAt;
    if (receiver.sawReset) what << ", a reset after " << receiver.resetAt;
    if (!receiver.error.empty()) what << " (" << receiver.error << ")";
    if (in.wrong > 0) {
        totals.wrongBytes += in.wrong;
        std::ostringstream bytes;
        bytes << what.str() << "; " << in.wrong << " wrong bytes, the first at " << *in.firstWrong << ": " << in.dump
              << "; received from there:";
        for (const auto& segment : in.segments) {
            bytes << " [" << segment.at << ", " << segment.at + segment.length << ") = " << describe(segment.from);
        }
        problems.push_back(bytes.str());
    }
    // The end the receiver must have seen (docs/relay.md, "The torture run").
    switch (end) {
        case End::self: break;  // it reset first: no end was due to it yet
        case End::none:
        case End::stalled:
            ++totals.missingEnds;
            problems.push_back(what.str() + ": missing end");
            break;
        case End::clean:
            if (sender.fin && receiver.cleanAt == sender.wrote) break;
            if (sender.reset && totals.resetMayEndCleanly) {
                ++totals.resetsEndedCleanly;  // the path could not carry the reset
                break;
            }
            ++totals.wrongEnds;
            if (!sender.fin) {
                problems.push_back(what.str() + ": a clean end where " +
                                   (sender.reset ? "a reset was sent" : "no end was sent"));
            } else {
                problems.push_back(what.str() + ": a clean end after fewer bytes than were sent");
            }
            break;
        case End::reset:
        case End::failed:
            if (!sender.reset) {
                if (receiver.sawClean) {
                    ++totals.doubledEnds;
                    problems.push_back(what.str() + ": a clean end and a reset, where only the clean end was sent");
                } else {
                    ++totals.wrongEnds;
                    problems.push_back(what.str() + ": a reset where none was sent");
                }
            }
            break;
    }
}

void judge(const Transfer& t, Totals& totals) {
    ++totals.transfers;
    std::vector<std::string> problems;
    if (!t.clientError.empty() || !t.serverError.empty()) {
        ++totals.unexplained;
        problems.push_back("client: " + (t.clientError.empty() ? "-" : t.clientError) +
                           "; server: " + (t.serverError.empty() ? "-" : t.serverError));
    }
    // A client that never got its header through has no streams to judge.
    if (t.clientError.empty() || t.clientError == "the server got no header") {
        judge("up", t.client, t.server, t.plan.client.send, totals, problems);
        judge("down", t.server, t.client, t.plan.server.send, totals, problems);
    }
    if (problems.empty()) return;
    std::ostringstream line;
    line << "transfer " << t.plan.id << " (" << t.plan.kind << "; client " << describe(t.plan.client) << "; server "
         << describe(t.plan.server) << ")";
    for (const auto& problem : problems) line << "\n      " << problem;
    totals.failures.push_back(line.str());
}

// ---- running a case -------------------------------------------------------------------------

tcp::endpoint endpointOf(const char* text, const char* fallback) {
    const std::string value = text ? text : fallback;
    const auto colon = value.rfind(':');
    return {asio::ip::make_address(value.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoi(value.substr(colon + 1)))};
}

/// The server's listening socket, made in `netns` where one is given.
kv::UniqueFd listener(const tcp::endpoint& at, const char* netns) {
    kv::UniqueFd own, there;
    if (netns) {
        own = kv::UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        there = kv::UniqueFd(::open(netns, O_RDONLY | O_CLOEXEC));
        if (!own || !there || ::setns(there.get(), CLONE_NEWNET) != 0)
            throw std::runtime_error(std::string("cannot enter ") + netns + ": " + std::strerror(errno));
    }
    kv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(at.port());
    address.sin_addr.s_addr = htonl(at.address().to_v4().to_uint());
    const bool ok = fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd.get(), 4096) == 0;
    const int error = errno;
    if (netns && ::setns(own.get(), CLONE_NEWNET) != 0) throw std::runtime_error("cannot go back to its namespace");
    if (!ok) throw std::runtime_error("cannot listen on " + at.address().to_string() + ": " + std::strerror(error));
    return fd;
}

/// Runs `count` transfers of `spec`; prints its RESULT line and failures where `print` says.
Totals runCase(const CaseSpec& spec, std::uint64_t count, std::uint64_t seed, Options options, const char* netns,
               bool print) {
    Shared shared;
    shared.options = std::move(options);
    auto fd = listener(shared.options.listen, netns);
    if (!shared.options.target) {
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size);
        shared.options.target = tcp::endpoint(shared.options.listen.address(), ntohs(bound.sin_port));
    }
    asio::io_context client(1);
    shared.clientLoop = client.get_executor();
    Totals totals;
    totals.resetMayEndCleanly = shared.options.resetMayEndCleanly;
    const auto started = Clock::now();
    {
        kv::async::EventLoopThread server("torture-server");
        shared.serverLoop = server.executor();
        tcp::acceptor acceptor(server.context(), tcp::v4(), fd.release());
        asio::co_spawn(server.executor(), serve(acceptor, shared), asio::detached);

        std::uint64_t next = 0;
        Random plans(seed);
        auto worker = [&]() -> asio::awaitable<void> {
            while (next < count) {
                const auto id = static_cast<std::uint32_t>(seed * 1'000'003 + next++);
                auto t = std::make_shared<Transfer>(makePlan(plans.pick(spec.kinds), id, spec.cap, plans),
                                                    shared.clientLoop, mix(seed ^ id));
                {
                    std::lock_guard lock(shared.mutex);
                    shared.transfers[id] = t;
                }
                co_await runTransfer(t, shared);
                {
                    std::lock_guard lock(shared.mutex);
                    shared.transfers.erase(id);
                }
                judge(*t, totals);
            }
        };
        for (int i = 0; i < spec.atOnce; ++i) asio::co_spawn(client, worker(), asio::detached);
        client.run();
        // The acceptor and its connections end with the server's loop.
        std::promise<void> closed;
        asio::post(server.executor(), [&] {
            std::error_code ignored;
            acceptor.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    totals.unexplained += shared.orphans.size();
    for (const auto& orphan : shared.orphans) totals.failures.push_back(orphan);
    if (!print) return totals;
    std::cout << "RESULT case=" << spec.name << " transfers=" << totals.transfers << " bytes=" << totals.bytes
              << " wrong_bytes=" << totals.wrongBytes << " missing_ends=" << totals.missingEnds
              << " doubled_ends=" << totals.doubledEnds << " wrong_ends=" << totals.wrongEnds
              << " unexplained=" << totals.unexplained << " resets_ended_cleanly=" << totals.resetsEndedCleanly
              << " seconds=" << seconds << "\n";
    for (const auto& failure : totals.failures) std::cout << "  FAILED " << failure << "\n";
    std::cout.flush();
    return totals;
}

bool clean(const Totals& totals) {
    return totals.wrongBytes == 0 && totals.missingEnds == 0 && totals.doubledEnds == 0 && totals.wrongEnds == 0 &&
           totals.unexplained == 0;
}

const CaseSpec& caseNamed(const std::string& name) {
    return *std::find_if(cases().begin(), cases().end(), [&](const CaseSpec& c) { return c.name == name; });
}

/// The load's own check, straight over loopback: every case passes without a relay, and each
/// fault planted where the client reads is caught, counted as what it is.
int selfCheck() {
    Options options;
    options.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    options.stall = 10s;
    options.stop = 300ms;
    bool ok = true;
    std::uint64_t seed = 1;
    for (const auto& spec : cases()) {
        const auto totals = runCase(spec, spec.atOnce == 100 ? 100 : 12, seed++, options, nullptr, false);
        if (!clean(totals)) {
            ok = false;
            std::cout << "self-check: " << spec.name << " failed without a relay:\n";
            for (const auto& failure : totals.failures) std::cout << "  " << failure << "\n";
        }
    }
    struct PlantCase {
        const char* name;
        Plant plant;
        const char* spec;
        std::uint64_t Totals::*counter;
    };
    const PlantCase planted[] = {
        {"two chunks swapped", Plant::reorder, "download", &Totals::wrongBytes},
        {"a chunk doubled", Plant::duplicate, "download", &Totals::wrongBytes},
        {"another transfer's bytes", Plant::foreign, "download", &Totals::wrongBytes},
        {"a clean end after the first bytes", Plant::cut, "download", &Totals::wrongEnds},
        {"a reset passed on as a clean end", Plant::resetAsEnd, "reset-server", &Totals::wrongEnds},
        {"a reset never sent", Plant::spuriousReset, "download", &Totals::wrongEnds},
    };
    for (const auto& p : planted) {
        auto with = options;
        with.plant = p.plant;
        const auto totals = runCase(caseNamed(p.spec), 12, seed++, with, nullptr, false);
        const bool caught = totals.*(p.counter) > 0;
        ok = ok && caught;
        std::cout << "self-check: " << p.name << ": " << (caught ? "caught" : "NOT caught") << " (" << totals.wrongBytes
                  << " wrong bytes, " << totals.wrongEnds << " wrong ends, " << totals.failures.size()
                  << " failed transfers)\n";
        if (!totals.failures.empty()) std::cout << "  e.g. " << totals.failures.front() << "\n";
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--cases") {
        for (const auto& spec : cases()) {
            std::cout << spec.name << ' ' << spec.atOnce;
            for (const auto& kind : spec.kinds) std::cout << ' ' << kind;
            std::cout << '\n';
        }
        return 0;
    }
    if (first == "--self-check") return selfCheck();
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: RelayTorture CASE COUNT [SEED] | --cases | --self-check\n";
        return 2;
    }
    const auto spec = std::find_if(cases().begin(), cases().end(), [&](const CaseSpec& c) { return c.name == first; });
    if (spec == cases().end()) {
        std::cerr << "RelayTorture: no case " << first << " (--cases lists them)\n";
        return 2;
    }
    try {
        Options options;
        options.listen = endpointOf(std::getenv("KV_TORTURE_LISTEN"), "127.0.0.1:9000");
        if (const char* target = std::getenv("KV_TORTURE_TARGET")) options.target = endpointOf(target, "");
        if (const char* stall = std::getenv("KV_TORTURE_STALL")) options.stall = std::chrono::seconds(std::stoi(stall));
        if (const char* stop = std::getenv("KV_TORTURE_STOP_MS"))
            options.stop = std::chrono::milliseconds(std::stoi(stop));
        if (const char* cleanly = std::getenv("KV_TORTURE_RESET_MAY_END_CLEANLY"))
            options.resetMayEndCleanly = std::string(cleanly) == "1";
        const auto totals = runCase(*spec, std::stoull(argv[2]), argc > 3 ? std::stoull(argv[3]) : 1, options,
                                    std::getenv("KV_TORTURE_LISTEN_NETNS"), true);
        return clean(totals) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "RelayTorture: " << e.what() << "\n";
        return 2;
    }
}

// Load tools of bench/relay.sh: a sink and echo server, a stand-in application that loads a
// profile and starts the tunnel, a holder of idle connections, and the two measurements
// (bulk upload, short connections) as Google Benchmark cases.
//
//   RelayLoad serve ADDRESS PORT[,PORT...]   (one loop serves every port)
//   RelayLoad app RUN_DIR PROFILE_FILE        (stays until standard input closes; with
//                                              KV_BENCH_LOG_FILE set, writes the message of each
//                                              log record the extension sends there, one a line)
//   RelayLoad hold COUNT                      (opens COUNT relayed connections, prints "ready",
//                                              holds them until standard input closes)
//   RelayLoad latency COUNT                   (connections one at a time, in turn to each
//                                              address:port of KV_BENCH_TARGET (comma-separated),
//                                              COUNT to each, each asking for 100 bytes and reading
//                                              them to the server's end; prints, one a line, the
//                                              port's place in the list, the time from connect to
//                                              that end and the start on the monotonic clock, both
//                                              in microseconds)
//   RelayLoad [--benchmark_* flags]           measures against KV_BENCH_TARGET (address:port),
//                                              through KV_BENCH_SOCKS (address:port:user:password)
//                                              when that is set
//
// A connection starts with one byte: 'S' (an 8-byte length follows, then that many bytes; the
// server answers the 8-byte count it received), 'D' (an 8-byte length follows; the server
// sends that many bytes and ends its stream) or 'E' (the server echoes).
//
// Bulk cases (1 GiB each): one upload written 16 KiB or 1 MiB at a time, one download, and
// 8 uploads of 128 MiB at once (1 MiB writes).

#include "extension/relay/SOCKS5Client.hpp"
#include "platform/async/UseTuple.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "public/AppExtensionProtocols.hpp"
#include "public/Identifiers.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"
#include "public/LogRecord.hpp"
#include "public/MessageCoding.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using asio::ip::tcp;
using kv::async::useTuple;
// Uploads and downloads share this total. It has to divide evenly by each write size and stream
// count registered below, because `bulk` compares the moved count with it exactly: 1,073,741,824
// bytes is 65,536 writes of 16 KiB, or 16 streams of 64 MiB.
constexpr std::uint64_t kUploadBytes = 1ull << 30;

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so the
// result has at least one element. Callers use `at()` to turn a missing part into an exception.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find(separator, start);
        // At the last part `end` is `npos`; the length is then larger than what is left and
        // `substr` cuts it at the end of the text.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// ---- server ---------------------------------------------------------------------------------

asio::awaitable<void> serveOne(tcp::socket socket) {
    std::vector<std::uint8_t> buffer(65536);
    std::uint8_t mode = 0;
    // With `useTuple` an error comes back as a value instead of an exception, so a client that
    // goes away just ends this coroutine and the other connections carry on.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&mode, 1), useTuple);
    if (ec) co_return;
    if (mode == 'S') {
        // 8-byte length, then that many bytes; the answer is the count received.
        std::uint8_t header[8];
        auto [headerError, got] = co_await asio::async_read(socket, asio::buffer(header), useTuple);
        if (headerError) co_return;
        std::uint64_t expected = 0, total = 0;
        // The length travels with its high byte first: each step moves the earlier bytes up by 8
        // bits. The bytes 0 0 0 0 0x40 0 0 0 give 0x40000000, which is 1 GiB.
        for (auto b : header) expected = (expected << 8) | b;
        while (total < expected) {
            auto [readError, chunk] = co_await socket.async_read_some(asio::buffer(buffer), useTuple);
            // A stream that breaks off early still gets its answer, with the smaller count, so the
            // sender can tell how much arrived.
            if (readError) break;
            total += chunk;
        }
        // The reverse of the decoding above: byte 0 takes bits 56 to 63 and byte 7 the lowest 8.
        // The header buffer is reused for the answer, as the length is no longer needed.
        for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
        co_await asio::async_write(socket, asio::buffer(header), useTuple);
    } else if (mode == 'D') {
        std::uint8_t header[8];
        auto [headerError, got] = co_await asio::async_read(socket, asio::buffer(header), useTuple);
        if (headerError) co_return;
        std::uint64_t wanted = 0;
        for (auto b : header) wanted = (wanted << 8) | b;
        // One chunk of at most 1 MiB is filled once and sent again and again, so memory stays
        // bounded for a large request. A request for 100 bytes makes a 100-byte chunk; a request
        // for 0 makes an empty one and the loop below doesn't run.
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, 1 << 20)), 'y');
        for (std::uint64_t sent = 0; sent < wanted;) {
            // Shortens the last write to what is left: with 2.5 MiB wanted the writes are 1 MiB, 1
            // MiB and 0.5 MiB. The client counts to the end of the stream, so one byte too many
            // would show as a wrong total.
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), wanted - sent));
            auto [writeError, n] = co_await asio::async_write(socket, asio::buffer(chunk.data(), size), useTuple);
            if (writeError) co_return;
            sent += n;
        }
    } else {
        // Any first byte other than 'S' and 'D' lands here. The echo runs until the client ends
        // its sending side or the read fails.
        for (;;) {
            auto [readError, got] = co_await socket.async_read_some(asio::buffer(buffer), useTuple);
            if (readError) break;
            auto [writeError, sent] = co_await asio::async_write(socket, asio::buffer(buffer.data(), got), useTuple);
            if (writeError) co_return;
        }
    }
    std::error_code ignored;
    // Ending the sending side gives the client its end of stream, which `download` and `latency`
    // take as the end of the answer. The error is dropped because the client may already have
    // closed.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Runs until the process is stopped, since the accept loops don't return. A bad address or port,
// or one already in use, throws before `run` and is reported by `main`.
int serve(const std::string& address, const std::string& ports) {
    asio::io_context io;
    // Held through pointers because each accept loop keeps a reference to its acceptor: growing
    // the vector moves the pointers, not the acceptors they point to.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    for (const auto& port : split(ports, ',')) {
        acceptors.push_back(std::make_unique<tcp::acceptor>(
            io, tcp::endpoint(asio::ip::make_address(address), static_cast<std::uint16_t>(std::stoi(port)))));
        acceptors.back()->listen(4096);
        asio::co_spawn(
            io,
            [&io, &acceptor = *acceptors.back()]() -> asio::awaitable<void> {
                for (;;) {
                    auto [ec, socket] = co_await acceptor.async_accept(useTuple);
                    if (ec) continue;
                    // Each connection gets its own coroutine and the loop goes straight back to
                    // accepting, so a long bulk transfer doesn't hold up new clients. All of them
                    // share the one thread that calls `run`.
                    asio::co_spawn(io, serveOne(std::move(socket)), asio::detached);
                }
            },
            asio::detached);
    }
    io.run();
    return 0;
}

// ---- client ---------------------------------------------------------------------------------

struct Target {
    tcp::endpoint server;
    // Empty means a direct connection to `server`. When set, `connect` dials this endpoint instead
    // and names `server` in the SOCKS5 request.
    std::optional<tcp::endpoint> socks;
    // Filled only together with `socks`.
    std::string user, password;
};

tcp::endpoint endpointOf(const std::string& address, const std::string& port) {
    return {asio::ip::make_address(address), static_cast<std::uint16_t>(std::stoi(port))};
}

Target targetFromEnvironment() {
    Target t;
    const char* server = std::getenv("KV_BENCH_TARGET");
    auto parts = split(server ? server : "127.0.0.1:9000", ':');
    t.server = endpointOf(parts.at(0), parts.at(1));
    if (const char* socks = std::getenv("KV_BENCH_SOCKS")) {
        auto s = split(socks, ':');
        t.socks = endpointOf(s.at(0), s.at(1));
        t.user = s.at(2);
        t.password = s.at(3);
    }
    return t;
}

/// A connection to the server: directly (captured on the way) or through the SOCKS5 proxy.
asio::awaitable<tcp::socket> connect(const Target& target) {
    tcp::socket socket(co_await asio::this_coro::executor);
    // Unlike `useTuple`, `use_awaitable` throws on failure, so callers handle a refused connection
    // and a failed proxy exchange in the same way, as an exception.
    co_await socket.async_connect(target.socks ? *target.socks : target.server, asio::use_awaitable);
    // Without this the small writes, such as the 9-byte request or the 5-byte ping, could wait in
    // the kernel for earlier data to be acknowledged and add that delay to the measurement.
    socket.set_option(tcp::no_delay(true));
    if (target.socks) {
        kv::ext::socks5::Options options;
        options.username = target.user;
        options.password = target.password;
        options.targetHost = target.server.address().to_string();
        options.targetPort = target.server.port();
        // Every kind of SOCKS5 failure becomes the same message here; only the value byte tells
        // them apart.
        options.errorFor = [](kv::ext::socks5::Failure, std::uint8_t value) {
            return kv::Error{"bench", value, "SOCKS5 exchange failed"};
        };
        // Must finish before the socket is handed out: from then on the bytes on it belong to the
        // server's own protocol, beginning with the mode byte.
        co_await kv::ext::socks5::exchange(socket, options);
    }
    co_return socket;
}

// Drives one coroutine to its end on an event loop of its own, in the calling thread. Whatever the
// coroutine spawns on its executor shares that thread, which is why the counters in `inParallel`
// and `shortConnections` need no locks. An exception from `work` is kept in the future and thrown
// again by `get`.
template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return result.get();
}

/// The request byte and the 8-byte length.
std::array<std::uint8_t, 9> request(char mode, std::uint64_t bytes) {
    std::array<std::uint8_t, 9> header{static_cast<std::uint8_t>(mode)};
    // High byte first, as `serveOne` reads it. For 'D' and 100 bytes the result is 'D', seven zero
    // bytes and then 100.
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(bytes >> (56 - 8 * i));
    return header;
}

/// Sends `bytes`, `writeSize` per write; returns the count the server received.
asio::awaitable<std::uint64_t> upload(Target target, std::uint64_t bytes, std::size_t writeSize) {
    auto socket = co_await connect(target);
    std::vector<std::uint8_t> chunk(writeSize, 'x');
    const auto header = request('S', bytes);
    co_await asio::async_write(socket, asio::buffer(header), asio::use_awaitable);
    // Writes whole chunks only, so `bytes` must be a multiple of `writeSize`; otherwise the last
    // write would go past the announced length.
    for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size())
        co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
    std::uint8_t count[8];
    // The server answers only after it has read everything, so waiting here makes the measured
    // time cover delivery to the far side and not just the hand-over to the local kernel.
    co_await asio::async_read(socket, asio::buffer(count), asio::use_awaitable);
    std::uint64_t total = 0;
    for (auto b : count) total = (total << 8) | b;
    co_return total;
}

/// Asks the server for `bytes`; returns the count received before its end of stream.
asio::awaitable<std::uint64_t> download(Target target, std::uint64_t bytes) {
    auto socket = co_await connect(target);
    const auto header = request('D', bytes);
    co_await asio::async_write(socket, asio::buffer(header), asio::use_awaitable);
    std::vector<std::uint8_t> buffer(1 << 18);
    std::uint64_t total = 0;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), useTuple);
        total += n;
        if (ec) {
            // End of stream is the normal finish. Another error is printed and the partial count
            // returned; `bulk` then sees that it differs from the expected total.
            if (ec != asio::error::eof) std::cerr << "download: " << ec.message() << " after " << total << " bytes\n";
            break;
        }
    }
    co_return total;
}

/// `streams` transfers at once, each `transfer(target)`; returns the sum of what they moved.
template <class Transfer>
asio::awaitable<std::uint64_t> inParallel(Target target, int streams, Transfer transfer) {
    auto executor = co_await asio::this_coro::executor;
    // A timer that doesn't expire by itself, used as a signal: the last transfer to finish cancels
    // it, and that wakes the wait below. `streams` must be at least 1, or nothing would cancel it.
    asio::steady_timer allDone(executor, std::chrono::steady_clock::time_point::max());
    std::uint64_t total = 0;
    // Set to the full count before the first spawn, so a transfer that finishes early can't bring
    // it to 0 while others are still to come.
    int running = streams;
    for (int i = 0; i < streams; ++i) {
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                try {
                    // The right side of `+=` is evaluated first, so `total` is read after the
                    // transfer has finished and additions by other streams in the meantime are
                    // kept. A transfer that throws adds nothing, which leaves the sum short for
                    // the caller to notice.
                    total += co_await transfer(target);
                } catch (const std::exception&) {
                }
                if (--running == 0) allDone.cancel();
            },
            asio::detached);
    }
    // The coroutines refer to the locals of this frame, so it must not return before the last one
    // is done. The cancellation arrives as an error value, which is expected and not looked at.
    co_await allDone.async_wait(useTuple);
    co_return total;
}

/// `streams` uploads of an equal share of `bytes` at once; returns the sum the server received.
asio::awaitable<std::uint64_t> parallelUploads(Target target, std::uint64_t bytes, int streams) {
    // `bytes` should divide evenly by `streams`, as the remainder is not sent: 1 GiB over 8
    // streams is 128 MiB each, or 128 writes of 1 MiB. The lambda's references stay valid because
    // this frame waits for `inParallel`.
    co_return co_await inParallel(std::move(target), streams,
                                  [&](const Target& t) { return upload(t, bytes / streams, 1 << 20); });
}

/// `streams` downloads of an equal share of `bytes` at once; returns the sum received.
asio::awaitable<std::uint64_t> parallelDownloads(Target target, std::uint64_t bytes, int streams) {
    // The shares are cut as in `parallelUploads`: 4 streams fetch 256 MiB each and 16 fetch 64 MiB
    // each.
    co_return co_await inParallel(std::move(target), streams,
                                  [&](const Target& t) { return download(t, bytes / streams); });
}

// The server consumes the 'E' as the mode and echoes the other four bytes. The connection stays
// open in echo mode afterwards, so `hold` can keep it and `shortConnections` can end it.
asio::awaitable<void> ping(tcp::socket& socket) {
    const char request[] = {'E', 'p', 'i', 'n', 'g'};
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    char answer[4];
    co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
    if (std::string_view(answer, 4) != "ping") throw std::runtime_error("wrong echo");
}

// Starts `parallel` workers that take connections from a common counter until `total` have been
// tried, and returns how many failed. A slow connection holds up only its own worker. `parallel`
// must be at least 1, or the wait at the end has nothing to wake it.
asio::awaitable<int> shortConnections(Target target, int total, int parallel) {
    int failures = 0;
    int next = 0;
    auto worker = [&]() -> asio::awaitable<void> {
        while (next < total) {
            // Taken before the first suspension: on one thread no other worker can run between the
            // test and this step, so exactly `total` connections are tried.
            ++next;
            try {
                auto socket = co_await connect(target);
                co_await ping(socket);
                // Ends the echo loop in `serveOne`, which then ends its own side. The read that
                // follows waits for that, so a connection counts as done only when both directions
                // are closed.
                socket.shutdown(tcp::socket::shutdown_send);
                char end;
                co_await socket.async_read_some(asio::buffer(&end, 1), useTuple);  // the server's end
            } catch (const std::exception&) {
                ++failures;
            }
        }
    };
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer allDone(executor, std::chrono::steady_clock::time_point::max());
    int running = parallel;
    for (int i = 0; i < parallel; ++i) {
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                co_await worker();
                // Reached even after failed connections, because the worker catches their
                // exceptions; a worker that left without this step would keep the wait below from
                // ending.
                if (--running == 0) allDone.cancel();
            },
            asio::detached);
    }
    co_await allDone.async_wait(useTuple);
    co_return failures;
}

/// One bulk case: `transfer` moves 1 GiB and returns the count the other side saw.
template <class Transfer>
void bulk(benchmark::State& state, Transfer transfer) {
    auto target = targetFromEnvironment();
    for (auto _ : state) {
        // Each iteration opens its own connections, so the time includes connecting and, with a
        // proxy, the SOCKS5 exchange.
        auto moved = run(transfer(target));
        // A transfer that was cut short would look fast, so a wrong count marks the case as failed
        // instead of giving a figure.
        if (moved != kUploadBytes) {
            const auto message =
                "the other side counted " + std::to_string(moved) + " bytes, not " + std::to_string(kUploadBytes);
            state.SkipWithError(message.c_str());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}

/// Argument: the size of each write.
void BM_Upload1GiB(benchmark::State& state) {
    const auto writeSize = static_cast<std::size_t>(state.range(0));
    bulk(state, [&](Target t) { return upload(std::move(t), kUploadBytes, writeSize); });
}
// Real time is what counts here: the process spends part of a transfer waiting for the network,
// and a rate based on its CPU time would leave that out. One iteration already moves the full 1
// GiB.
BENCHMARK(BM_Upload1GiB)->Arg(16 << 10)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download1GiB(benchmark::State& state) {
    bulk(state, [](Target t) { return download(std::move(t), kUploadBytes); });
}
BENCHMARK(BM_Download1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload1GiB8Streams(benchmark::State& state) {
    bulk(state, [](Target t) { return parallelUploads(std::move(t), kUploadBytes, 8); });
}
BENCHMARK(BM_Upload1GiB8Streams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Argument: the downloads at once, each an equal share of 1 GiB.
void BM_Download1GiBStreams(benchmark::State& state) {
    const auto streams = static_cast<int>(state.range(0));
    bulk(state, [streams](Target t) { return parallelDownloads(std::move(t), kUploadBytes, streams); });
}
BENCHMARK(BM_Download1GiBStreams)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_1000ShortConnections50AtATime(benchmark::State& state) {
    auto target = targetFromEnvironment();
    for (auto _ : state) {
        int failures = run(shortConnections(target, 1000, 50));
        state.counters["failures"] = failures;
    }
    // The 1000 must stay equal to the count given to `shortConnections` above. Failed attempts are
    // part of the rate, so read it together with the failures counter.
    state.counters["connections_per_second"] =
        benchmark::Counter(1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_1000ShortConnections50AtATime)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- one connection at a time ------------------------------------------------------------

int latency(int count) {
    // Every address:port of KV_BENCH_TARGET in turn, `count` connections to each.
    std::vector<tcp::endpoint> targets;
    const char* listed = std::getenv("KV_BENCH_TARGET");
    for (const auto& target : split(listed ? listed : "127.0.0.1:9000", ',')) {
        auto parts = split(target, ':');
        targets.push_back(endpointOf(parts.at(0), parts.at(1)));
    }
    // Needed only to construct the sockets; the calls below block and the loop is never run.
    asio::io_context io;
    const auto ask = request('D', 100);
    std::vector<std::uint8_t> answer(4096);
    struct Time {
        std::size_t place;
        long micros, start;
    };
    std::vector<Time> times;
    // Room for all samples up front, so that the vector doesn't grow between two measurements.
    times.reserve(static_cast<std::size_t>(count) * targets.size());
    int failures = 0;
    auto us = [](auto d) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    for (int i = 0; i < count; ++i) {
        for (std::size_t place = 0; place < targets.size(); ++place) {
            // Taken before the socket is created, so the sample covers creating it, the connection
            // set-up, the request and the answer up to the server's end.
            const auto began = std::chrono::steady_clock::now();
            std::error_code ec;
            tcp::socket socket(io);
            socket.connect(targets[place], ec);
            // Each step runs only if the one before succeeded, so `ec` keeps the first error and
            // the later steps are passed over.
            if (!ec) socket.set_option(tcp::no_delay(true), ec);
            if (!ec) asio::write(socket, asio::buffer(ask), ec);
            std::size_t got = 0;
            while (!ec) got += socket.read_some(asio::buffer(answer), ec);
            // The read loop ends only on an error, and end of stream is the one that means
            // success. A refused connection leaves another error and `got` at 0; an answer cut off
            // at 60 bytes fails on the count. Failures leave no sample.
            if (ec != asio::error::eof || got != 100) {
                ++failures;
                continue;
            }
            times.push_back({place, us(std::chrono::steady_clock::now() - began), us(began.time_since_epoch())});
        }
    }
    // Printed after the last connection, so that writing the output doesn't disturb the timings. A
    // line "1 850 73000000" means the second target, 850 microseconds, started at 73 seconds on
    // the monotonic clock.
    for (const auto& t : times) std::cout << t.place << ' ' << t.micros << ' ' << t.start << '\n';
    if (failures > 0) std::cerr << "latency: " << failures << " failed connections\n";
    return 0;
}

// ---- idle connections -------------------------------------------------------------------

int hold(int count) {
    auto target = targetFromEnvironment();
    asio::io_context io;
    // Owns the open connections: they last until this vector is destroyed when the function
    // returns. Declared after `io`, so the sockets go before the context they belong to.
    std::vector<tcp::socket> sockets;
    auto opened = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<int> {
            int failures = 0;
            for (int i = 0; i < count; ++i) {
                try {
                    auto socket = co_await connect(target);
                    // Through a relay, a successful connect may say nothing about the far side;
                    // the echo shows that bytes reach the server and come back before the
                    // connection counts as open.
                    co_await ping(socket);
                    sockets.push_back(std::move(socket));
                } catch (const std::exception&) {
                    ++failures;
                }
            }
            co_return failures;
        },
        asio::use_future);
    // Returns once the opening coroutine has finished. Nothing runs the loop after that, but the
    // connections stay open as long as their sockets exist.
    io.run();
    // `std::endl` flushes, so a script reading this through a pipe sees the line before the
    // process blocks on standard input.
    std::cout << "ready " << sockets.size() << " open, " << opened.get() << " failed" << std::endl;
    std::string ignored((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return 0;
}

// ---- stand-in application -----------------------------------------------------------------

int app(const std::string& runDir, const std::string& profileFile) {
    using S = kv::AppCommunicationSelectors;
    using P = kv::ProviderCommunicationSelectors;
    std::ifstream in(profileFile, std::ios::binary);
    std::string profile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Written on the link's thread only, so without a lock; it outlives the thread.
    std::ofstream logFile;
    if (const char* path = std::getenv("KV_BENCH_LOG_FILE")) logFile.open(path, std::ios::app);
    kv::async::EventLoopThread thread("bench-app");
    kv::ipc::ClientOptions options;
    options.socketPath = kv::ipc::socketPathFor(runDir, kv::kLinkSocketName);
    auto connection = kv::ipc::Connection::connectTo(thread.executor(), options);
    kv::ipc::ExportedObject object(kv::appCommunicationInterface());
    // The handler for calls that need nothing but a positive answer. Those registered with it
    // below reply true; the log handler and the single DNS event handler send no reply.
    auto yes = [](kv::ipc::Values, kv::ipc::Reply reply) { reply({kv::ipc::Value(true)}); };
    object.on(S::receiveLog, [&logFile](kv::ipc::Values args, kv::ipc::Reply) {
        if (!logFile.is_open() || args.empty() || !args[0].asData()) return;
        if (auto record = kv::json::tryDecode<kv::LogRecord>(*args[0].asData())) {
            // Keeps the file at one line per record, even when a message contains line breaks.
            std::replace(record->message.begin(), record->message.end(), '\n', ' ');
            logFile << record->message << '\n';
        }
    });
    object.on(S::receiveConnectionStats, yes);
    object.on(S::receiveDNSRuntimeEvent, [](kv::ipc::Values, kv::ipc::Reply) {});
    object.on(S::receiveDNSRuntimeEvents, yes);
    object.on(S::healthCheck, yes);
    // The object is moved away here, so every handler has to be registered before this line.
    connection->setExportedObject(std::move(object));
    connection->setRemoteObjectInterface(kv::providerCommunicationInterface());
    connection->resume();

    // Makes a remote call synchronous: true only if the first value of the reply is true, false on
    // an error, another answer or 10 seconds without one. It blocks its caller, so it must not be
    // used on the link's thread, where the replies are handled.
    auto call = [&](std::string_view selector, kv::ipc::Values args) {
        // Shared with both callbacks, because either may still arrive after the wait has timed out
        // and this function has returned.
        auto result = std::make_shared<std::promise<bool>>();
        // Lets only the first outcome through: setting a promise a second time throws, and an
        // error could follow a reply.
        auto once = std::make_shared<std::once_flag>();
        auto proxy = connection->remoteObjectProxyWithErrorHandler(
            [result, once](const kv::Error&) { std::call_once(*once, [&] { result->set_value(false); }); });
        proxy.call(selector, std::move(args), [result, once](kv::ipc::Values v) {
            std::call_once(*once, [&] { result->set_value(!v.empty() && v[0] == kv::ipc::Value(true)); });
        });
        auto f = result->get_future();
        // `get` is called only when a result is ready; after a timeout it would block without
        // limit.
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready && f.get();
    };
    if (!call(P::initExtension, {})) {
        std::cerr << "the extension did not answer initExtension:\n";
        return 1;
    }
    // The result isn't tested, but the call still waits for the reply or the time limit, so the
    // start command below goes out after the profile has been handled or given up on.
    call(P::receiveProfile, {kv::ipc::Value(kv::ByteBuffer(profile.begin(), profile.end()))});

    asio::io_context io;
    asio::local::stream_protocol::socket control(io);
    control.connect(asio::local::stream_protocol::endpoint(runDir + "/provider-control.sock"));
    asio::write(control, asio::buffer(std::string("{\"command\":\"start\"}\n")));
    std::string line;
    // Commands and answers are one line of JSON each, so the newline marks the whole answer.
    asio::read_until(control, asio::dynamic_buffer(line), '\n');
    // A plain text search, so it depends on the answer being written without a space after the
    // colon.
    if (line.find("\"ok\":true") == std::string::npos) {
        std::cerr << "start failed: " << line;
        return 1;
    }
    std::cout << "started" << std::endl;
    // Reads to the end of standard input, which keeps the link and the tunnel's control connection
    // open until the caller closes it.
    std::string ignored((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    connection->invalidate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A mode is taken only with its exact number of arguments. Everything else, including no
    // arguments at all, goes on to the benchmarks.
    std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
        if (mode == "app" && argc == 4) return app(argv[2], argv[3]);
        if (mode == "hold" && argc == 3) return hold(std::stoi(argv[2]));
        if (mode == "latency" && argc == 3) return latency(std::stoi(argv[2]));
    } catch (const std::exception& e) {
        // Collects what the modes throw, such as a port that isn't a number or a refused control
        // connection, and turns it into a message and exit status 1.
        std::cerr << mode << ": " << e.what() << "\n";
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#pragma once
// Calls into the provider, which is outside code to the host: an exception it throws is logged
// and answered with a fallback, and a call that answers later is bounded by a time-out.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/async/Timeout.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext::detail {

/// Runs `call`; `fallback` when it threw `what`.
template <class Call, class Fallback>
void guarded(const char* what, Call&& call, Fallback&& fallback) {
    try {
        call();
    } catch (const std::exception& e) {
        KV_ERROR(log(), fmt::format("tunnel: the provider's {} threw: {}", what, e.what()));
        fallback();
    }
}

/// Calls the provider's `method` at once, in the caller's turn of `strand`; `done` runs on
/// `strand` with its answer, `threw` when it threw, or `fallback` when it has not answered
/// within `timeout`.
template <class T, class Strand>
void callProvider(const Strand& strand, const char* method, const std::string& what, std::chrono::milliseconds timeout,
                  std::function<void(std::function<void(T)>)> call, T threw, T fallback, std::function<void(T)> done) {
    kv::async::withTimeout<T>(
        strand,
        [&](std::function<void(T)> answer) {
            guarded(
                method, [&] { call(answer); }, [&] { answer(threw); });
        },
        timeout,
        [what, fallback = std::move(fallback), done = std::move(done)](std::optional<T> answer) mutable {
            if (!answer) {
                KV_WARNING(log(), "tunnel: the provider did not complete " + what + " in time");
                answer = std::move(fallback);
            }
            done(std::move(*answer));
        },
        "tunnel: the provider's answer to " + what, log());
}

}  // namespace kv::netext::detail

/*
 * Keeps the table behind the kernel joins: `add` joins two sockets and files the pair under both
 * socket cookies, `refreshCounts` and `remove` turn the kernel's running totals into increments
 * for the pair, and the notices' thread uses the cookies to find the pair to tell. `mutex_` guards
 * the table and the counters; the thread holds it only while it looks a cookie up. `choose`
 * decides whether such a relay exists at all; a null one means splice.
 */
#include "extension/relay/KernelRelays.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "platform/async/FileDescriptor.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <cstdint>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kv::ext {

namespace {

constexpr auto fnChoose = "relayPath";

}  // namespace

KernelRelays::~KernelRelays() {
    if (!notices_.joinable()) return;
    // An eventfd takes 8-byte writes and stays readable until it is read, so the thread sees the
    // stop even if it is busy with a notice now. The join keeps the members alive until it has
    // left.
    const std::uint64_t one = 1;
    (void)!::write(stopNotices_.get(), &one, sizeof one);
    notices_.join();
}

std::error_code KernelRelays::add(const std::shared_ptr<Joined>& joined, int first, int second,
                                  std::uint64_t takenByFirst, std::uint64_t takenBySecond) {
    // Held from the join until the table is filled: a notice that comes in between waits in `tell`
    // for the lock and then finds its cookie, instead of being dropped as unknown.
    std::lock_guard lock(mutex_);
    // Registered before the join: a notice may come as soon as bytes flow.
    watchNotices();
    std::error_code ec;
    auto pair = join_->join(first, second, takenByFirst, takenBySecond, ec);
    if (ec) return ec;
    joined->pair_ = pair;
    joined->sent_ = joined->received_ = 0;
    joined_.push_back(joined);
    sockets_[pair.first] = {joined, 0};
    sockets_[pair.second] = {joined, 1};
    return {};
}

void KernelRelays::watchNotices() {
    // A negative descriptor means there are no notices to wait for. A start that fails below
    // leaves `notices_` not joinable, so the next `add` tries again.
    if (notices_.joinable() || join_->keptNotices() < 0) return;
    stopNotices_ = kv::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!stopNotices_) return;  // out of descriptors: a pair that keeps bytes then waits for its end
    auto watch = [this] {
        std::array<pollfd, 2> ready{pollfd{join_->keptNotices(), POLLIN, 0}, pollfd{stopNotices_.get(), POLLIN, 0}};
        auto tell = [this](std::uint64_t cookie) {
            std::shared_ptr<Joined> joined;
            int side = 0;
            {
                std::lock_guard lock(mutex_);
                auto found = sockets_.find(cookie);
                if (found == sockets_.end()) return;
                // The strong reference keeps the pair alive through `keeping`, even if `remove`
                // drops it from the table meanwhile.
                joined = found->second.first.lock();
                side = found->second.second;
            }
            if (joined) joined->keeping(side);
        };
        for (;;) {
            if (::poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) return;
            // Looked at before the notices, so that a steady flow of them cannot hold up the
            // destructor.
            if (ready[1].revents) return;
            if (ready[0].revents) join_->takeKeptNotices(tell);
        }
    };
    try {
        notices_ = std::thread(std::move(watch));
    } catch (const std::system_error&) {
        stopNotices_.reset();  // no thread to be had: a pair that keeps bytes then waits for its end
    }
}

bpf::JoinedBytes KernelRelays::bytes(const Joined& joined) const { return join_->bytes(joined.pair_); }

bpf::ReceivedBytes KernelRelays::received(const Joined& joined, int side) const {
    return join_->received(side == 0 ? joined.pair_.first : joined.pair_.second);
}

void KernelRelays::setMoved(const Joined& joined, int side, std::uint64_t total) {
    join_->setMoved(side == 0 ? joined.pair_.first : joined.pair_.second, total);
}

void KernelRelays::remove(const Joined& joined) {
    std::shared_ptr<Joined> last;  // released after the lock
    std::lock_guard lock(mutex_);
    auto found = std::find_if(joined_.begin(), joined_.end(), [&](const auto& j) { return j.get() == &joined; });
    // A pair that was not added, or was removed already, is left alone.
    if (found == joined_.end()) return;
    // The last entry fills the gap, as the order does not matter. If the pair is itself the last,
    // an emptied pointer is moved onto itself and then popped.
    last = std::move(*found);
    *found = std::move(joined_.back());
    joined_.pop_back();
    sockets_.erase(last->pair_.first);
    sockets_.erase(last->pair_.second);
    refresh(*last, join_->unjoin(last->pair_));
}

void KernelRelays::refreshCounts() {
    std::lock_guard lock(mutex_);
    for (auto& joined : joined_) refresh(*joined, join_->bytes(joined->pair_));
}

// The kernel's figures are totals, the pair gets differences. With `sent_` at 1000, a total of
// 1500 passes on 500; a total of 900 passes on 0 and leaves `sent_` at 1000, so nothing is counted
// twice. Runs under `mutex_`, so `passed` must not call back into `add`, `remove` or
// `refreshCounts`.
void KernelRelays::refresh(Joined& joined, const bpf::JoinedBytes& bytes) {
    const std::uint64_t sent = bytes.fromFirst > joined.sent_ ? bytes.fromFirst - joined.sent_ : 0;
    const std::uint64_t received = bytes.fromSecond > joined.received_ ? bytes.fromSecond - joined.received_ : 0;
    joined.sent_ = std::max(joined.sent_, bytes.fromFirst);
    joined.received_ = std::max(joined.received_, bytes.fromSecond);
    if (sent || received) joined.passed(sent, received);
}

KernelRelays::Choice KernelRelays::choose(RelayPath path, const kv::Clock& clock) {
    if (path == RelayPath::splice) {
        Choice choice{nullptr, "转发方式: splice"};
        KV_EXT_LOG(info, fnChoose, choice.description);
        return choice;
    }
    std::string reason;
    auto join = bpf::SocketJoin::load(reason);
    if (!join) {
        Choice choice{nullptr, "转发方式: splice (内核转发不可用: " + reason + ")"};
        KV_EXT_LOG(warning, fnChoose, choice.description);
        return choice;
    }
    Choice choice{std::make_shared<KernelRelays>(std::move(join), clock), "转发方式: kernel (BPF sockmap)"};
    KV_EXT_LOG(info, fnChoose, choice.description);
    return choice;
}

}  // namespace kv::ext

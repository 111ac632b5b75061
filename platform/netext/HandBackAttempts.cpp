#include "platform/netext/HandBackAttempts.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/Event.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/SystemClock.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/FirstBytes.hpp"
#include "platform/netext/HandBackAddresses.hpp"
#include "platform/netext/HandBackSockets.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext::handback {

namespace {

using detail::log;

/// Hand-backs refused for want of a descriptor or memory, said once a second for every loop.
kv::async::LimitLog& refusals() {
    static kv::async::LimitLog refused("hand-back", detail::log());
    return refused;
}

const kv::Clock& clockOf(const HandBackOptions& options) { return options.clock ? *options.clock : kv::systemClock(); }

/// What an attempt's error says of its address.
std::string outcomeText(const std::error_code& error) {
    if (error == asio::error::connection_refused) return "refused";
    if (error == asio::error::timed_out) return "did not answer";
    return "failed (" + error.message() + ")";
}

/// The connect of one handed-back connection: its destination first; once it refused or has not
/// answered within the attempt delay, the other addresses the application had (its process's own
/// answer, else the resolver's when it holds the destination), each further one after the next
/// delay or at the previous one's failure, the families taking turns (RFC 8305). The first to
/// connect serves and every other attempt is reset at once; the bound covers every attempt and
/// the lookup. Runs on the flow's strand.
class Connector : public std::enable_shared_from_this<Connector> {
public:
    using Connected = std::function<void(asio::ip::tcp::socket upstream)>;

    Connector(asio::any_io_executor executor, asio::ip::tcp::endpoint destination, OtherAddresses others,
              std::optional<asio::ip::address> source, std::optional<SocketUser> user, const HandBackOptions& options,
              Connected connected, std::function<void()> failed)
        : executor_(executor),
          destination_(destination),
          others_(std::move(others)),
          source_(source),
          user_(user),
          options_(options),
          clock_(clockOf(options)),
          changed_(executor),
          connected_(std::move(connected)),
          failed_(std::move(failed)),
          choice_(destination.address(), others_.decisionHolds) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        auto attempting = kv::async::withDeadline(attempts(), clock_, clock_.now() + options_.connectTimeout);
        const bool ended = co_await std::move(attempting);
        over_ = true;
        if (resolver_) resolver_->cancel();
        resetAttempts();
        if (winner_) {
            if (winner_->endpoint != destination_)
                KV_INFO(log(), fmt::format("hand-back: {} {}; {} of {} served", endpointText(destination_),
                                           destinationOutcome(), endpointText(winner_->endpoint), name_));
            co_return connected_(std::move(*winner_->socket));
        }
        const std::string others =
            choice_.known() > 1 ? fmt::format(" (nor did {} other addresses of {})", choice_.known() - 1, name_) : "";
        // The application's connect has already succeeded: the reset is all it learns.
        if (!ended)
            KV_WARNING(log(), fmt::format("hand-back: no address connected within {} ms: {} {}{}; the application's "
                                          "connection is reset",
                                          options_.connectTimeout.count(), endpointText(destination_),
                                          destinationOutcome(), others));
        else if (!kv::async::isResourceLimit(destinationError_))
            KV_INFO(log(), fmt::format("hand-back: {} {}{}; the application's connection is reset",
                                       endpointText(destination_), destinationOutcome(), others));
        failed_();
    }

private:
    struct Attempt {
        std::shared_ptr<asio::ip::tcp::socket> socket;
        asio::ip::tcp::endpoint endpoint;
    };

    std::string destinationOutcome() const {
        return destinationError_ ? outcomeText(destinationError_) : std::string("did not answer");
    }

    /// Until an attempt connects, or every one failed with nothing left to try.
    asio::awaitable<void> attempts() {
        launch(destination_);
        for (;;) {
            if (winner_) co_return;
            const auto now = clock_.now();
            if (failedSinceLaunch_ || now >= nextAt_) {
                gather();
                if (auto next = pick()) {
                    launch(*next);
                    continue;
                }
                if (attempts_.empty() && !lookingUp_) co_return;
            }
            // An attempt's end or the lookup's answer; the next attempt's time when one waits.
            changed_.reset();
            const bool waiting =
                !failedSinceLaunch_ && now < nextAt_ && (choice_.waiting() || (others_.any() && !gathered_));
            if (waiting) {
                auto changed = kv::async::withDeadline(changed_.wait(), clock_, nextAt_);
                co_await std::move(changed);
            } else {
                co_await changed_.wait();
            }
        }
    }

    void launch(const asio::ip::tcp::endpoint& endpoint) {
        lastV4_ = endpoint.address().is_v4();
        failedSinceLaunch_ = false;
        nextAt_ = clock_.now() + options_.attemptDelay;
        auto socket = std::make_shared<asio::ip::tcp::socket>(executor_);
        if (auto ec = openOutgoing(*socket, endpoint.protocol(), user_, options_)) {
            if (kv::async::isResourceLimit(ec))
                refusals().refused(ec);  // said once a second, not once a connection
            else
                KV_ERROR(log(), "hand-back: outgoing socket for " + endpointText(endpoint) + ": " + ec.message());
            failedAt(endpoint, ec);
            return;
        }
        // From the application's own address; an attempt in the other family leaves from
        // whatever the route gives, as does one whose application's address is loopback only
        // because the kernel sent its connect to a loopback listener (DNS to a link-local
        // resolver): a loopback address reaches nothing else.
        if (source_ && source_->is_v4() == endpoint.address().is_v4() &&
            (!source_->is_loopback() || endpoint.address().is_loopback())) {
            int one = 1;
            ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            std::error_code bindError;
            socket->bind({*source_, 0}, bindError);
            if (bindError)
                KV_DEBUG(log(), "hand-back: leaving from " + source_->to_string() + ": " + bindError.message());
        }
        attempts_.push_back({socket, endpoint});
        socket->async_connect(endpoint, [self = shared_from_this(), socket, endpoint](std::error_code error) {
            self->attempted(socket, endpoint, error);
        });
    }

    void attempted(const std::shared_ptr<asio::ip::tcp::socket>& socket, const asio::ip::tcp::endpoint& endpoint,
                   std::error_code error) {
        // Once one has connected, the others were reset: a late success is not taken.
        if (over_ || winner_) return;
        std::erase_if(attempts_, [&](const Attempt& a) { return a.socket == socket; });
        if (!error) {
            winner_ = Attempt{socket, endpoint};
            // The losers stop at once: no further SYN towards an address that is not used.
            resetAttempts();
        } else {
            KV_DEBUG(log(), "hand-back: " + endpointText(endpoint) + " " + outcomeText(error));
            reset(*socket);
            failedAt(endpoint, error);
        }
        changed_.set();
    }

    void failedAt(const asio::ip::tcp::endpoint& endpoint, const std::error_code& error) {
        if (endpoint == destination_ && !destinationError_) destinationError_ = error;
        failedSinceLaunch_ = true;
    }

    void resetAttempts() {
        for (auto& attempt : attempts_) reset(*attempt.socket);
        attempts_.clear();
    }

    /// The next address, the family other than the last attempt's first.
    std::optional<asio::ip::tcp::endpoint> pick() {
        auto address = choice_.next(lastV4_);
        if (!address) return std::nullopt;
        return asio::ip::tcp::endpoint(*address, destination_.port());
    }

    /// The other addresses: the process's own answer at once; where it was not seen, the
    /// resolver's for the name the first bytes carry when it comes, if it holds the destination
    /// (an address the application pinned is never replaced).
    void gather() {
        if (gathered_ || !others_.any()) return;
        gathered_ = true;
        if (others_.processAnswer) {
            if (auto answer = others_.processAnswer()) {
                name_ = answer->name;
                return add(answer->addresses);
            }
        }
        if (!others_.firstBytesName || !options_.lookUpNames || isAddressText(*others_.firstBytesName)) return;
        name_ = *others_.firstBytesName;
        lookingUp_ = true;
        // Beside every other lookup; the connect's end (run()) cancels it sooner than this bound.
        const auto bound = options_.names.clock().now() + options_.connectTimeout;
        // As the application's user, as its connection is: its lookups leave as its own do.
        const auto names = user_ ? options_.names.madeBy([user = *user_](int family, int type, int protocol) {
            std::error_code ec;
            auto fd = openSocketAs(family, type, protocol, user, ec);
            if (ec) errno = ec.value();
            return ec ? -1 : fd.release();
        })
                                 : options_.names;
        resolver_ = names.start(executor_, name_, kv::async::AddressFamily::any, bound,
                                [self = shared_from_this()](kv::async::NameLookupResult found) {
                                    self->lookingUp_ = false;
                                    if (self->over_) return;
                                    self->add(found.addresses);
                                    self->changed_.set();
                                });
    }

    /// Queues the answer's addresses where the answer holds the destination.
    void add(const std::vector<asio::ip::address>& answer) { choice_.add(answer, name_); }

    asio::any_io_executor executor_;
    asio::ip::tcp::endpoint destination_;
    OtherAddresses others_;
    std::string name_;  // the name the other addresses are of
    std::optional<asio::ip::address> source_;
    std::optional<SocketUser> user_;  // the application's: its attempts are its user's sockets
    HandBackOptions options_;
    const kv::Clock& clock_;
    kv::async::Event changed_;
    std::optional<kv::async::PendingLookup> resolver_;
    Connected connected_;
    std::function<void()> failed_;
    std::vector<Attempt> attempts_;
    std::optional<Attempt> winner_;
    OtherAddressChoice choice_;
    kv::Clock::Monotonic nextAt_{};
    std::error_code destinationError_;
    bool lastV4_ = false;
    bool failedSinceLaunch_ = false;
    bool gathered_ = false;
    bool lookingUp_ = false;
    bool over_ = false;
};

}  // namespace

void connectAttempts(asio::any_io_executor executor, asio::ip::tcp::endpoint destination, OtherAddresses others,
                     std::optional<asio::ip::address> source, std::optional<SocketUser> user,
                     const HandBackOptions& options, std::function<void(asio::ip::tcp::socket upstream)> connected,
                     std::function<void()> failed) {
    auto connector = std::make_shared<Connector>(executor, destination, std::move(others), source, std::move(user),
                                                 options, std::move(connected), std::move(failed));
    kv::async::spawn(executor, connector->run(), "hand-back: connect", log());
}

}  // namespace kv::netext::handback

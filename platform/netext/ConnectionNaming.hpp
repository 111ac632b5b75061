#pragma once
// Names a captured connection before it is offered: whose it is (the kernel's note taken where
// the process connected, else /proc) and, where rules name hosts, which host it is for.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "platform/base/FakeAddresses.hpp"
#include "platform/netext/ConnectionIdentity.hpp"
#include "platform/netext/FirstBytes.hpp"
#include "platform/netext/Flow.hpp"
#include "platform/netext/HostCapture.hpp"
#include "platform/netext/HostLearning.hpp"
#include "platform/proc/ProcessIdentity.hpp"

namespace kv::netext {

class ConnectionNaming {
public:
    using AddressName = std::function<std::optional<std::string>(const asio::ip::address&)>;

    /// Create it in the network namespace it captures; `notes` as `ConnectionIdentity` takes them.
    /// `addressName`: the name a fake address stands for (remote DNS); none: no fake addresses.
    ConnectionNaming(std::shared_ptr<bpf::ConnectNotes> notes, std::shared_ptr<HostLearning> learning,
                     std::chrono::milliseconds firstBytesTimeout, AddressName addressName,
                     std::string absent = "no cgroup v2 group to attach to")
        : identity_(std::move(notes), {}, std::move(absent)),
          learning_(std::move(learning)),
          firstBytesTimeout_(firstBytesTimeout),
          addressName_(std::move(addressName)) {}

    /// Which process identification runs now (any thread).
    IdentificationStatus identification() const { return identity_.description(); }

    /// Ends the searches of /proc (the host's shutdown): connections that only a search would
    /// name are no longer named.
    void stop() { identity_.stop(); }

    /// Whose the connection is, as the flow carries it (its token and executable). `then(metaData)`
    /// runs at once, on the calling strand, where the kernel's note or the /proc caches tell it;
    /// else on the identity thread after its search. A template, so that the common case calls
    /// `then` without wrapping it.
    template <class Then>
    void identify(const proc::ConnectionKey& key, Then&& then) {
        if (auto owner = identity_.now(key)) return then(metaDataOf(*owner));
        identity_.identify(key, [then = std::forward<Then>(then)](std::optional<proc::AuditToken> token) mutable {
            then(metaDataOf(token));
        });
    }

    /// The same for a redirected TCP connection accepted as `accepted`: one that neither a note
    /// nor the caches tell is looked up again by the source the redirect may have changed.
    template <class Then>
    void identifyRedirected(proc::ConnectionKey key, const asio::ip::tcp::socket& accepted, Then&& then) {
        if (auto owner = identity_.now(key)) return then(metaDataOf(*owner));
        if (identity_.restoreSource(key, accepted)) {
            if (auto owner = identity_.now(key)) return then(metaDataOf(*owner));
        }
        identify(key, std::forward<Then>(then));
    }

    /// What the flow carries of its process: the token, the executable's path while the process
    /// runs, else the file name the kernel noted, and its socket's group: the one the kernel
    /// noted, else (the /proc search told the owner) the process's file-system group now.
    static NEFlowMetaData metaDataOf(const std::optional<ConnectionOwner>& owner) {
        NEFlowMetaData metaData{};
        if (!owner) return metaData;
        const auto& token = owner->token;
        metaData.sourceAppAuditToken = token;
        metaData.sourceAppPath = proc::executablePath(token);
        metaData.sourceAppGroup = owner->socketGroup;
        // Read only where the path tells that the token's process still runs.
        if (!metaData.sourceAppGroup && metaData.sourceAppPath) metaData.sourceAppGroup = proc::processGroup(token.pid);
        if (!metaData.sourceAppPath && !owner->notedName.empty()) metaData.sourceAppPath = owner->notedName;
        return metaData;
    }
    /// The same for a token that the /proc search told.
    static NEFlowMetaData metaDataOf(const std::optional<proc::AuditToken>& token) {
        return metaDataOf(token ? std::optional(ConnectionOwner{*token, {}, {}}) : std::nullopt);
    }

    /// Settles the host name of a TCP connection to `destination` into `metaData`; the one place
    /// that does. A fake address's connection is named by the name the address stands for. Where
    /// the address carries a name a rule names: the only one of its names that the connecting
    /// process looked up; else what the connection's first bytes name, or the name the process
    /// looked up last, or the newest (a guess). A connection of an application whose rules name
    /// hosts is read on their ports whatever its address, and a host its bytes name that a rule
    /// targets wins over the process's own lookup and over a fake address's name.
    /// `then(metaData)` runs at once where nothing is read from the connection.
    template <class Then>
    void nameHost(const std::shared_ptr<asio::ip::tcp::socket>& socket, const asio::ip::tcp::endpoint& destination,
                  NEFlowMetaData metaData, Then&& then) {
        const auto token = metaData.sourceAppAuditToken;
        const bool everyAddress = learning_->capturesHostNames() && metaData.sourceAppPath &&
                                  learning_->capturesEveryAddress(
                                      hostname::lowercased(fileName(*metaData.sourceAppPath)), destination.port());
        auto settle = [metaData = std::move(metaData), then = std::forward<Then>(then)](
                          std::optional<std::string> name, bool guessed,
                          std::optional<std::string> named = std::nullopt) mutable {
            metaData.remoteHostname = std::move(name);
            metaData.remoteHostnameGuessed = guessed && metaData.remoteHostname.has_value();
            metaData.firstBytesHostname = std::move(named);
            then(std::move(metaData));
        };
        std::optional<std::string> fake;
        if (addressName_ && isFake(destination.address())) fake = addressName_(destination.address());
        if (!learning_->capturesHostNames()) return settle(std::move(fake), false);
        auto choice = fake ? LearnedHostTable::Choice{std::move(fake), false, false}
                           : learning_->choose(destination.address(), [&] { return lookupProcessOf(token); });
        if (!choice.readFirstBytes && !everyAddress) return settle(std::move(choice.name), false);
        peekNamedHost(*socket, firstBytesTimeout_,
                      [socket, learning = learning_, anyName = choice.readFirstBytes, fallback = std::move(choice.name),
                       guessed = choice.guessed, settle = std::move(settle)](std::optional<std::string> named) mutable {
                          if (named && (anyName || learning->targets(*named))) return settle(named, false, named);
                          settle(std::move(fallback), guessed, std::move(named));
                      });
    }

private:
    static bool isFake(const asio::ip::address& address) {
        return address.is_v4() && fakeaddress::contains(address.to_v4().to_uint());
    }
    static std::string_view fileName(std::string_view path) {
        const auto slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    }

    ConnectionIdentity identity_;
    std::shared_ptr<HostLearning> learning_;  // shared with the capture settings that hold it
    std::chrono::milliseconds firstBytesTimeout_;
    AddressName addressName_;
};

}  // namespace kv::netext

#pragma once
// Names a captured connection before it is offered: whose it is (the kernel's note taken where
// the process connected, else /proc) and, where rules name hosts, which host it is for.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "platform/netext/ConnectionIdentity.hpp"
#include "platform/netext/FirstBytes.hpp"
#include "platform/netext/HostCapture.hpp"
#include "platform/netext/HostLearning.hpp"
#include "platform/proc/ProcessInfo.hpp"

namespace kv::netext::detail {

class ConnectionNaming {
public:
    /// Create it in the network namespace it captures; `programs` as `ConnectionIdentity` takes them.
    ConnectionNaming(std::shared_ptr<bpf::ConnectOwners> programs, HostLearning& learning,
                     std::chrono::milliseconds firstBytesTimeout,
                     std::string absent = "no cgroup v2 group to attach to",
                     std::shared_ptr<Handover> handover = nullptr)
        : identity_(std::move(programs), {}, std::move(absent), std::move(handover)),
          learning_(learning),
          firstBytesTimeout_(firstBytesTimeout) {}

    /// Which process identification runs: "进程识别: …".
    const std::string& identification() const { return identity_.description(); }

    /// The kernel's programs on or off for this namespace; the rules' applications and their
    /// classes (see `ConnectionIdentity::serve`, `classify`, `narrow`).
    void serve(bool on) { identity_.serve(on); }
    ApplicationClasses classify(const std::vector<NEApplicationRules>& groups) { return identity_.classify(groups); }
    bool narrow(const ApplicationClasses& classes, const std::vector<NEApplicationRules>& groups) {
        return identity_.narrow(classes, groups);
    }

    /// Whose the connection is. `then(token)` runs at once, on the calling strand, where the
    /// kernel's note or the /proc caches tell it; else on the identity thread after its search.
    /// A template, so that the common case calls `then` without wrapping it.
    template <class Then>
    void identify(const proc::ConnectionKey& key, Then&& then) {
        if (auto token = identity_.now(key)) return then(token);
        identity_.identify(key, std::forward<Then>(then));
    }

    /// The same for a redirected TCP connection accepted as `accepted`: one that neither a note
    /// nor the caches tell is looked up again by the source the redirect may have changed.
    template <class Then>
    void identifyRedirected(proc::ConnectionKey key, const asio::ip::tcp::socket& accepted, Then&& then) {
        if (auto token = identity_.now(key)) return then(token);
        if (identity_.restoreSource(key, accepted)) {
            if (auto token = identity_.now(key)) return then(token);
        }
        identity_.identify(key, std::forward<Then>(then));
    }

    /// The host name a connection to `address` is matched by, when the address carries a name a
    /// rule names: the only one of its names that the connecting process looked up; else what
    /// the connection's first bytes name, or the name the process looked up last, or the newest
    /// (a guess). `then(name, guessed)` runs at once where nothing is read from the connection.
    template <class Then>
    void nameHost(const std::shared_ptr<asio::ip::tcp::socket>& socket, const asio::ip::address& address,
                  const std::optional<proc::AuditToken>& token, Then&& then) {
        if (!learning_.capturesHostNames()) return then(std::nullopt, false);
        auto choice = learning_.choose(address, [&] { return lookupProcessOf(token); });
        if (!choice.readFirstBytes) return then(std::move(choice.name), false);
        peekNamedHost(*socket, firstBytesTimeout_,
                      [socket, fallback = std::move(choice.name), guessed = choice.guessed,
                       then = std::forward<Then>(then)](std::optional<std::string> named) mutable {
                          if (named) return then(std::move(named), false);
                          then(std::move(fallback), guessed);
                      });
    }

private:
    ConnectionIdentity identity_;
    HostLearning& learning_;
    std::chrono::milliseconds firstBytesTimeout_;
};

}  // namespace kv::netext::detail

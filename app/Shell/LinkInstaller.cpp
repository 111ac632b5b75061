/*
 * Connects the app to its extension, retrying after each failed attempt, and loads the configs
 * once the link is up. installAndConnect() starts connect() as a detached coroutine, and
 * installing_ keeps a second one from starting until the first clears it. Cancelling stopping_,
 * from stop() or the destructor, ends the waits of that coroutine.
 */
#include "app/Shell/LinkInstaller.hpp"

#include "app/Ext/InstallerPushDelegate.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ViewModel.hpp"

namespace kv::app {

LinkInstaller::LinkInstaller(XPCClient& client, ConnectionManager& connections, DNSRuntimeEventManager& dnsEvents,
                             ViewModel& viewModel, kv::task::Scheduler& scheduler)
    : client_(client),
      viewModel_(viewModel),
      scheduler_(scheduler),
      delegate_(InstallerPushDelegate::create(connections, dnsEvents, nullptr)) {}

LinkInstaller::~LinkInstaller() { stopping_.cancel(); }

void LinkInstaller::installAndConnect(int maxRetries) {
    if (installing_) {
        KV_INFO(appLog(), "installation already in progress");
        return;
    }
    installing_ = true;
    // Runs when connect() throws. The coroutine has then skipped its own resets, so the flag is
    // cleared here to let a later call try again.
    kv::task::detach(connect(maxRetries), [this](const std::string& error) {
        installing_ = false;
        KV_ERROR(appLog(), "connecting to the extension failed: " + error);
    });
}

kv::task::Async<void> LinkInstaller::connect(int maxRetries) {
    // The token lives in the coroutine's frame, so it can still be checked after a wait when the
    // members may be gone.
    const auto token = stopping_.token();
    // Once cancelled the installer may be gone: touch no member after a cancelled wait.
    for (int attempt = 0; attempt <= maxRetries; ++attempt) {
        // maxRetries counts the tries after the first: 2 gives three attempts, each waiting up to
        // 30 seconds for its reply.
        auto [wait, replier] = kv::task::expectReply<bool>(std::chrono::seconds(30), token, scheduler_);
        client_.connectExtension(delegate_, [replier](bool connected) { replier.reply(connected); });
        auto outcome = co_await wait;
        if (token.isCancelled()) co_return;
        if (outcome.replied() && *outcome.value) {
            installing_ = false;
            client_.startConnectionHealthCheck();
            viewModel_.loadAvailableConfigs();
            co_return;
        }
        KV_WARNING(appLog(), "extension link not up (attempt " + std::to_string(attempt + 1) + ")");
        auto pause = kv::task::sleep(kRetryDelay, token, scheduler_);
        co_await pause;
        if (token.isCancelled()) co_return;
    }
    installing_ = false;
}

kv::task::Async<void> LinkInstaller::stop() {
    stopping_.cancel();
    client_.stop();
    co_return;
}

}  // namespace kv::app

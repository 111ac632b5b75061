/*
 * Supplies view tests with a ready set of models and doubles, so that a test can build a view
 * without wiring its dependencies. The fixture's members feed one another by reference from top to
 * bottom, while the row builder stands alone.
 */
#pragma once
// A view model over a private folder with fake panels and no network, a connection
// list on the GUI thread, and connection rows to feed it.

#include "app/Models/Connection.hpp"
#include "app/Models/Lifecycle/LifecycleStatus.hpp"
#include "app/Models/ViewModel.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "tests/support/AppConnectionList.hpp"
#include "tests/support/MainScheduler.hpp"
#include "tests/support/Clocks.hpp"

#include <QApplication>

namespace kv::testing {

class NoNetwork final : public kv::app::Downloader {
public:
    /// The failure every download reports.
    std::string why = "offline";
    kv::task::Async<kv::app::DownloadResponse> get(std::string, std::chrono::milliseconds, std::size_t,
                                                   kv::task::CancellationToken) override {
        throw kv::app::DownloadError(kv::app::DownloadError::Kind::other, why);
        // Never reached, but it makes this function a coroutine; without it the throw would leave
        // get() itself instead of happening inside the task.
        co_return kv::app::DownloadResponse{};
    }
};

class NoArchive final : public kv::app::LogArchiveWriter {
public:
    kv::task::Async<std::string> exportKestrelvaneLogs(std::filesystem::path) override { co_return ""; }
};

// Declaration order matters: the folder comes before the settings file in it, and the model after
// everything it is given. Destruction runs in reverse, so the model goes before its parts.
struct ViewsFixture {
    TempDir home;
    kv::app::UserDefaults defaults{home / "c.conf"};
    RecordingSender sender;
    kv::app::ProfileManager profiles{{home / "profiles", home / "old"}, defaults, sender, kv::testing::mainScheduler()};
    FakePanels panels;
    NoArchive archive;
    NoNetwork network;
    kv::app::ViewModel model{
        profiles, defaults, {kv::testing::mainScheduler(), panels, archive, network, kv::testing::systemClock()}};
    std::shared_ptr<kv::app::ConnectionManager> connectionsOwner = makeConnectionManager(kv::testing::mainScheduler());
    kv::app::ConnectionManager& connections = *connectionsOwner;
    kv::app::StaticLifecycleStatus lifecycle;
    kv::app::MemoryLifecycleJournal journal;
};

// Both times are taken at the call. Byte counts are not parameters; tests that need traffic set
// them on the result's proxyConnection.
inline kv::app::Connection makeConnection(std::string source, std::string destination, std::string proxy,
                                          std::string rule = {},
                                          kv::ProxyConnectionStatus status = kv::ProxyConnectionStatus::connected) {
    kv::ProxyConnection c(std::move(source), std::move(destination), std::move(proxy), status,
                          std::chrono::system_clock::now(), std::move(rule));
    return kv::app::Connection{std::move(c), std::nullopt, std::chrono::system_clock::now()};
}

}  // namespace kv::testing

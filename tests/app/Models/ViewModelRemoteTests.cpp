// The view model's remote profile: downloads over loopback and the automatic runs.

#include "app/Models/ViewModelTestSupport.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string_view>

using namespace kv::testing;
using namespace kv::testing::view_model;
using namespace std::chrono_literals;
using kv::app::ViewModel;

namespace {

/// Never answers until cancelled.
class SilentDownloader final : public kv::app::Downloader {
public:
    int started = 0;
    int cancelled = 0;
    kv::task::Scheduler* scheduler = nullptr;
    kv::task::Async<kv::app::DownloadResponse> get(std::string, std::chrono::milliseconds, std::size_t,
                                                   kv::task::CancellationToken cancel) override {
        ++started;
        auto wait = kv::task::sleep(std::chrono::hours(1), cancel, *scheduler);
        co_await wait;
        ++cancelled;
        throw kv::app::DownloadError(kv::app::DownloadError::Kind::other, "cancelled");
    }
};

/// Collects the application log's messages (at every level) while it lives.
class AppLogLines {
public:
    AppLogLines() : saved_(kv::app::appLog().level()) {
        kv::app::appLog().setLevel(kv::log::Level::verbose);
        kv::app::appLog().addDestination(destination_);
    }
    ~AppLogLines() {
        kv::app::appLog().removeDestination(destination_);
        kv::app::appLog().setLevel(saved_);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(std::string_view prefix) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& line) { return line.starts_with(prefix); });
    }

private:
    kv::log::Level saved_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::shared_ptr<kv::log::CallbackDestination> destination_ =
        std::make_shared<kv::log::CallbackDestination>([this](const kv::log::Record& record) {
            std::lock_guard lock(mutex_);
            lines_.push_back(record.message);
        });
};

}  // namespace

TEST(ViewModelRemote, AutomaticRunLosesTheRaceAfterFiveSecondsAndReschedules) {
    kv::task::ManualScheduler time;
    SilentDownloader silent;
    silent.scheduler = &time;
    Model m(time, &silent);
    m.model.setProfileRemoteURL("http://127.0.0.1:9/sub");
    m.model.setUpdateInterval(10);
    m.model.setEnableAutoUpdate(true);
    time.advance(600s);
    ASSERT_EQ(silent.started, 1);
    m.now += 600s + 5s;
    time.advance(5s);
    ASSERT_TRUE(runUntil([&] {
        return m.model.lastUpdateStatus().has_value() &&
               m.model.lastUpdateStatus()->message.starts_with("Update timed out");
    }));
    EXPECT_EQ(silent.cancelled, 1) << "the losing update is cancelled";
    EXPECT_EQ(m.model.lastUpdateStatus()->message, "Update timed out after 5.0 seconds");
    EXPECT_FALSE(m.model.lastUpdateStatus()->success);
    EXPECT_EQ(m.model.nextUpdateTime(), m.now + 600s);

    m.model.setProfileRemoteURL("");
    time.advance(600s);
    ASSERT_TRUE(
        runUntil([&] { return m.model.lastUpdateStatus()->message == "Auto update skipped - empty remote URL"; }));
    EXPECT_EQ(silent.started, 1);
}

TEST(ViewModelRemote, DownloadsStoreUnderTheURLsFileName) {
    HttpFixture http;
    http.replies["/sub/default.ppx"] = {200, kRemoteProfile};
    http.replies["/sub//default.ppx"] = {200, kRemoteProfile};
    http.replies["/x/mine.ppx"] = {200, kRemoteProfile};
    http.replies["/x/mine.PPX/default.ppx"] = {200, kRemoteProfile};
    struct Case {
        std::string suffix;
        std::string path;
        std::string stored;
    };
    Model m;
    m.model.loadAvailableConfigs();
    for (const auto& c :
         {Case{"/sub", "/sub/default.ppx", "default.ppx"}, Case{"/sub/", "/sub//default.ppx", "default.ppx"},
          Case{"/x/mine.ppx", "/x/mine.ppx", "mine.ppx"},
          Case{"/x/mine.PPX", "/x/mine.PPX/default.ppx", "default.ppx"}}) {
        SCOPED_TRACE(c.suffix);
        std::filesystem::remove(m.profile(c.stored));
        m.model.setProfileRemoteURL(http.base() + c.suffix);
        runAsync(m.model.updateProfileFromRemote());
        EXPECT_EQ(http.paths.back(), c.path);
        EXPECT_EQ(readText(m.profile(c.stored)), kv::ProxyProfile::fromXML(kRemoteProfile).toXML())
            << "stored in the application's encoding";
        EXPECT_EQ(m.model.lastUpdateStatus()->message, "Profile updated successfully");
        EXPECT_TRUE(m.model.lastUpdateStatus()->success);
    }
    EXPECT_EQ(m.manager.activeProfileName(), "empty.ppx") << "another name is only stored";

    // The active profile's name is activated again: a new send.
    m.manager.useProfileFile("mine.ppx");
    const auto sends = m.sender.sent.size();
    m.model.setProfileRemoteURL(http.base() + "/x/mine.ppx");
    runAsync(m.model.updateProfileFromRemote());
    EXPECT_EQ(m.sender.sent.size(), sends + 1);
}

TEST(ViewModelRemote, FailuresRecordTheirStatusAndStoreNothing) {
    HttpFixture http;
    http.replies["/bad/default.ppx"] = {200, "<html>not a profile</html>"};
    http.replies["/slow/default.ppx"] = {200, "", true};
    http.replies["/short/default.ppx"] = {200, kRemoteProfile, false, kRemoteProfile.size() + 100};
    Model m;
    m.model.loadAvailableConfigs();
    const auto before = listTree(m.home.path());
    struct Case {
        std::string url;
        std::string status;  // exact, or a prefix ending in ": "
    };
    for (const auto& c :
         {Case{"", "Remote URL is empty"}, Case{"http://exa mple/", "Failed to create URL"},
          Case{"file:///etc", "Failed to create URL"}, Case{http.base() + "/missing", "HTTP error: status code 404"},
          Case{http.base() + "/bad", "Invalid profile format: "}, Case{http.base() + "/slow", "Connection timed out"},
          Case{http.base() + "/short", "Network error: "}, Case{"http://127.0.0.1:1/none", "Cannot connect to host"}}) {
        SCOPED_TRACE(c.url);
        m.model.setProfileRemoteURL(c.url);
        std::string text;
        EXPECT_EQ(errorCase([&] { runAsync(m.model.updateProfileFromRemote(), 10s); }, &text),
                  ViewModel::ProfileError::Case::invalidData);
        ASSERT_TRUE(m.model.lastUpdateStatus());
        EXPECT_FALSE(m.model.lastUpdateStatus()->success);
        EXPECT_EQ(m.model.lastUpdateStatus()->message, text);
        if (c.status.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.status)) << text;
        } else {
            EXPECT_EQ(text, c.status);
        }
    }
    EXPECT_EQ(listTree(m.home.path()), before);
}

TEST(ViewModelRemote, TraversalURLsStoreNothingOutsideTheFolder) {
    HttpFixture http;
    for (const char* path : {"/%2F..%2Fx.ppx", "/a/..%2F..%2Fescape.ppx", "/a%2F..", "/%2E%2E"})
        http.replies[path] = {200, kRemoteProfile};
    Model m;
    m.model.loadAvailableConfigs();
    const auto outsideBefore = listTree(m.home.path());
    for (const char* path : {"/%2F..%2Fx.ppx", "/a/..%2F..%2Fescape.ppx", "/a%2F..", "/%2E%2E"}) {
        SCOPED_TRACE(path);
        m.model.setProfileRemoteURL(http.base() + path);
        try {
            runAsync(m.model.updateProfileFromRemote());
        } catch (const std::exception&) {
        }
    }
    for (const auto& entry : listTree(m.home.path())) {
        if (outsideBefore.count(entry)) continue;
        EXPECT_TRUE(entry.starts_with("data/Kestrelvane/Profiles/")) << entry << " was written outside the folder";
    }
    EXPECT_FALSE(std::filesystem::exists(m.home / "x.ppx"));
    EXPECT_FALSE(std::filesystem::exists(m.home / "data/Kestrelvane/x.ppx"));
}

TEST(ViewModelRemote, AutomaticRunsLogTheirOutcomeRescheduleAndKeepThePasswordOutOfTheLog) {
    HttpFixture http;
    kv::task::ManualScheduler time;
    Model m(time);
    m.model.loadAvailableConfigs();
    AppLogLines log;
    const std::string url = "http://ann:s3cret@127.0.0.1:" + http.base().substr(http.base().rfind(':') + 1) + "/sub";
    m.model.setProfileRemoteURL(url);
    m.model.setUpdateInterval(10);
    m.model.setEnableAutoUpdate(true);

    // A failing run keeps the status the update recorded and schedules the next run.
    m.now += 600s;
    time.advance(600s);
    ASSERT_TRUE(runUntil([&] { return log.has("Auto update failed: "); }));
    EXPECT_EQ(m.model.lastUpdateStatus()->message, "HTTP error: status code 404");
    EXPECT_EQ(m.model.nextUpdateTime(), m.now + 600s);
    EXPECT_FALSE(log.has("Next update scheduled for: ")) << "a failed run reschedules without logging";

    http.replies["/sub/default.ppx"] = {200, kRemoteProfile};
    m.now += 600s;
    time.advance(600s);
    ASSERT_TRUE(runUntil([&] { return log.has("Auto update completed successfully"); }));
    EXPECT_EQ(m.model.lastUpdateStatus()->message, "Profile updated successfully");
    EXPECT_TRUE(log.has("Next update scheduled for: "));
    EXPECT_EQ(m.model.nextUpdateTime(), m.now + 600s);
    EXPECT_TRUE(std::filesystem::exists(m.profile("default.ppx")));

    EXPECT_TRUE(log.has("updateProfileFromRemote from: http://ann@127.0.0.1:"));
    EXPECT_TRUE(log.has("Starting auto update from URL: http://ann@127.0.0.1:"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

#include "app/Models/AppError.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ViewModel.hpp"
#include "app/Models/ProfileEditor/ViewModelEditingStore.hpp"
#include "app/Models/Profiles/ProfileFiles.hpp"
#include "app/Shell/NetworkDownloader.hpp"
#include "app/Shell/ShellTestSupport.hpp"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>
#include <limits>
#include <csignal>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace kv::testing;
using namespace std::chrono_literals;
using kv::app::ViewModel;

namespace {

constexpr const char* kEmptyProfile = "<ProxyProfile><ProxyList /><RuleList /></ProxyProfile>";
const std::string kRemoteProfile =
    "<ProxyProfile><ProxyList><Proxy id=\"7\" type=\"SOCKS5\"><Options>0</Options><Port>1080</Port>"
    "<Address>127.0.0.1</Address></Proxy></ProxyList><RuleList /></ProxyProfile>";

/// A loopback HTTP server: answers each request with the reply the test set for its
/// path, or keeps silent.
class HttpFixture {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool silent = false;
        /// Content-Length sent in place of the body's size.
        std::optional<std::size_t> declaredLength;
        /// Bytes of 'x' streamed after `body` as the client takes them, chunked when
        /// `chunked` (no Content-Length), else announced in Content-Length.
        std::size_t streamed = 0;
        bool chunked = false;
    };
    std::map<std::string, Reply> replies;
    std::vector<std::string> paths;
    /// Body bytes written for each path (streamed replies).
    std::map<std::string, std::size_t> sent;

    HttpFixture() {
        if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen");
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (auto* socket = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    if (!buffer->contains("\r\n\r\n")) return;
                    const auto line = buffer->left(buffer->indexOf("\r\n")).split(' ');
                    const std::string path = line.size() > 1 ? line[1].toStdString() : "";
                    paths.push_back(path);
                    auto found = replies.find(path);
                    const Reply reply = found != replies.end() ? found->second : Reply{404, "no", false};
                    if (reply.silent) return;
                    if (reply.streamed) return stream(socket, path, reply);
                    const auto length = reply.declaredLength.value_or(reply.body.size());
                    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) +
                                     " X\r\nContent-Length: " + QByteArray::number(static_cast<qsizetype>(length)) +
                                     "\r\nConnection: close\r\n\r\n" + QByteArray::fromStdString(reply.body);
                    socket->write(out);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }

private:
    // Writes the streamed body a piece at a time, the next piece when the socket has sent
    // most of the last, until it is all sent or the client has gone.
    void stream(QTcpSocket* socket, const std::string& path, const Reply& reply) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
        head += reply.chunked
                    ? QByteArray("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + QByteArray::number(static_cast<qsizetype>(reply.streamed)) + "\r\n";
        socket->write(head + "Connection: close\r\n\r\n");
        auto left = std::make_shared<std::size_t>(reply.streamed);
        auto more = [this, socket, path, left, chunked = reply.chunked] {
            constexpr std::size_t kPiece = 64 * 1024;
            while (*left > 0 && socket->bytesToWrite() < static_cast<qint64>(2 * kPiece) &&
                   socket->state() == QAbstractSocket::ConnectedState) {
                const auto n = std::min(*left, kPiece);
                const QByteArray data(static_cast<qsizetype>(n), 'x');
                socket->write(chunked ? QByteArray::number(static_cast<qsizetype>(n), 16) + "\r\n" + data + "\r\n"
                                      : data);
                *left -= n;
                sent[path] += n;
            }
            if (*left == 0 && socket->state() == QAbstractSocket::ConnectedState) {
                if (chunked) socket->write("0\r\n\r\n");
                *left = std::numeric_limits<std::size_t>::max();  // done: no more writes
                socket->disconnectFromHost();
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [more, left] {
            if (*left != std::numeric_limits<std::size_t>::max()) more();
        });
        more();
    }

    QTcpServer server_;
};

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

class NoArchive final : public kv::app::LogArchiveWriter {
public:
    std::vector<std::filesystem::path> targets;
    kv::task::Async<std::string> exportKestrelvaneLogs(std::filesystem::path target) override {
        targets.push_back(target);
        co_return target.string();
    }
};

struct Model {
    explicit Model(kv::task::Scheduler& scheduler = kv::task::mainScheduler(),
                   kv::app::Downloader* downloader = nullptr)
        : network(scheduler),
          model(manager, defaults,
                ViewModel::Services{scheduler, panels, archive, downloader ? *downloader : network,
                                    [this] { return now; }}) {}

    TempDir home;
    kv::app::UserDefaults defaults{home / "conf/kestrelvane.conf"};
    RecordingSender sender;
    kv::app::ProfileFolders folders{home / "data/Kestrelvane/Profiles", home / "data/Profiles"};
    kv::app::ProfileManager manager{folders, defaults, sender, kv::task::mainScheduler()};
    FakePanels panels;
    NoArchive archive;
    kv::app::NetworkDownloader network;
    kv::Date now = kv::Date(std::chrono::hours(500000));
    ViewModel model;

    std::filesystem::path profile(const std::string& name) const { return folders.profiles / name; }
};

/// Writes past `bytes` fail (EFBIG) while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

ViewModel::ProfileError::Case errorCase(const std::function<void()>& call, std::string* text = nullptr) {
    try {
        call();
    } catch (const ViewModel::ProfileError& e) {
        if (text) *text = e.text();
        return e.kind();
    }
    ADD_FAILURE() << "no ProfileError";
    return ViewModel::ProfileError::Case::fileNotFound;
}

}  // namespace

// ---- settings and the timer

TEST(ViewModelSettings, StartValuesFromTheUserDefaults) {
    struct Case {
        const char* stored;
        double expected;
    };
    for (const auto& c : {Case{nullptr, 60.0}, Case{"0", 60.0}, Case{"-3", 60.0}, Case{"nan", 60.0}, Case{"inf", 60.0},
                          Case{"abc", 60.0}, Case{"5", 5.0}, Case{"90.5", 90.5}}) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        TempDir home;
        {
            kv::app::UserDefaults seed(home / "c.conf");
            if (c.stored) seed.set("updateInterval", std::string(c.stored));
        }
        kv::task::ManualScheduler time;
        kv::app::UserDefaults defaults(home / "c.conf");
        RecordingSender sender;
        kv::app::ProfileManager manager({home / "p", home / "o"}, defaults, sender, kv::task::mainScheduler());
        FakePanels panels;
        NoArchive archive;
        kv::app::NetworkDownloader network(time);
        ViewModel model(manager, defaults, {time, panels, archive, network});
        EXPECT_EQ(model.updateInterval(), c.expected);
        EXPECT_EQ(model.profileRemoteURL(), "");
        EXPECT_FALSE(model.enableAutoUpdate());
        EXPECT_FALSE(model.autoUpdateTimerPeriod());
        EXPECT_TRUE(model.isLoadingProfiles());
    }
}

TEST(ViewModelSettings, TimerPeriodsFollowTheInterval) {
    EXPECT_EQ(kv::app::autoUpdatePeriod(5), 600s);
    EXPECT_EQ(kv::app::autoUpdatePeriod(10), 600s);
    EXPECT_EQ(kv::app::autoUpdatePeriod(30), 1800s);
    EXPECT_EQ(kv::app::autoUpdatePeriod(std::nan("")), 600s);
    EXPECT_EQ(kv::app::autoUpdatePeriod(std::numeric_limits<double>::infinity()), 600s);
    EXPECT_EQ(kv::app::autoUpdatePeriod(1e300), std::chrono::hours(24 * 365 * 100)) << "capped, never overflowing";

    kv::task::ManualScheduler time;
    Model m(time);
    m.model.setEnableAutoUpdate(true);
    EXPECT_FALSE(m.model.autoUpdateTimerPeriod()) << "no timer without a URL";
    EXPECT_FALSE(m.model.nextUpdateTime());

    m.model.setProfileRemoteURL("http://127.0.0.1:9/p");
    m.model.setUpdateInterval(5);
    m.model.setEnableAutoUpdate(true);
    EXPECT_EQ(m.model.autoUpdateTimerPeriod(), 600s);
    EXPECT_EQ(m.model.nextUpdateTime(), m.now + 600s);
    EXPECT_EQ(m.defaults.boolean("enableAutoUpdate"), true);
    m.model.applyUpdateInterval();
    EXPECT_EQ(m.model.updateInterval(), 10.0);
    EXPECT_EQ(m.defaults.number("updateInterval"), 10.0);
    EXPECT_EQ(m.model.autoUpdateTimerPeriod(), 600s);
    m.model.setUpdateInterval(30);
    m.model.applyUpdateInterval();
    EXPECT_EQ(m.model.autoUpdateTimerPeriod(), 1800s);
    EXPECT_EQ(time.pendingCount(), 1u) << "one timer, replaced";

    m.model.setEnableAutoUpdate(false);
    EXPECT_FALSE(m.model.autoUpdateTimerPeriod());
    EXPECT_EQ(time.pendingCount(), 0u);
    m.model.setUpdateInterval(40);
    m.model.applyUpdateInterval();
    EXPECT_FALSE(m.model.autoUpdateTimerPeriod()) << "applying with the switch off arms nothing";
}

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

// ---- list, selection, import, export, deletion

TEST(ViewModelProfiles, LoadSwitchAndSubscriptions) {
    Model m;
    m.model.loadAvailableConfigs();
    EXPECT_FALSE(m.model.isLoadingProfiles());
    EXPECT_EQ(m.model.availableConfigs(), std::vector<std::string>{"empty.ppx"});
    EXPECT_EQ(m.model.selectedConfig(), "empty.ppx");

    writeText(m.profile("remote.ppx"), kRemoteProfile);
    m.manager.saveProfileToFile(kv::ProxyProfile::fromXML(kRemoteProfile), "remote.ppx");
    ASSERT_TRUE(runUntil([&] { return m.model.availableConfigs().size() == 2; })) << "follows the store one turn later";
    m.model.switchProfile("remote.ppx");
    EXPECT_EQ(m.model.selectedConfig(), "remote.ppx");
    ASSERT_EQ(m.model.proxyItems().size(), 1u);
    EXPECT_EQ(m.model.proxyItems()[0].id, "7");

    EXPECT_ANY_THROW(m.model.switchProfile("missing.ppx"));
    EXPECT_FALSE(m.model.isLoadingProfiles());
    EXPECT_EQ(m.model.selectedConfig(), "remote.ppx");
    EXPECT_EQ(m.model.proxyItems().size(), 1u);

    // The empty name changes no profile but still shows "" as selected.
    const auto sends = m.sender.sent.size();
    m.model.switchProfile("");
    EXPECT_EQ(m.model.selectedConfig(), "");
    EXPECT_EQ(m.manager.activeProfileName(), "remote.ppx");
    EXPECT_EQ(m.model.proxyItems().size(), 1u);
    EXPECT_EQ(m.sender.sent.size(), sends);
}

// The profile editor's store over this model: no profile before the first load, a
// save into the active file that goes to the extension, and a failed write as a failure.
TEST(ViewModelProfiles, EditingStoreSavesIntoTheActiveProfile) {
    using Kind = kv::app::ProfileSaveOutcome::Kind;
    Model m;
    kv::app::ViewModelEditingStore store(m.model);
    std::vector<kv::app::ProfileSaveOutcome> outcomes;
    auto record = [&](kv::app::ProfileSaveOutcome o) { outcomes.push_back(std::move(o)); };
    EXPECT_TRUE(store.isLoadingProfiles());
    store.updateCurrentProfile({}, {}, kv::app::defaultDNSSettings(), record);

    writeText(m.profile("remote.ppx"), kRemoteProfile);
    m.model.loadAvailableConfigs();
    m.model.switchProfile("remote.ppx");
    m.sender.sent.clear();
    EXPECT_FALSE(store.isLoadingProfiles());
    EXPECT_EQ(store.activeProfileName(), "remote.ppx");
    EXPECT_EQ(store.selectedConfig(), "remote.ppx");
    auto proxies = store.currentProfile()->proxyList.proxy;
    proxies[0].address = "127.0.0.9";
    store.updateCurrentProfile(proxies, {}, kv::app::defaultDNSSettings(), record);
    const auto written = readText(m.profile("remote.ppx"));
    EXPECT_NE(written.find("<Address>127.0.0.9</Address>"), std::string::npos) << written;
    EXPECT_EQ(m.sender.sent, std::vector<std::string>{written}) << "the file's bytes went to the extension";
    EXPECT_EQ(store.currentProfile()->proxyList.proxy[0].address, "127.0.0.9");

    // A folder where the file goes: the atomic replace fails.
    std::filesystem::remove(m.profile("remote.ppx"));
    std::filesystem::create_directories(m.profile("remote.ppx") / "in-the-way");
    store.updateCurrentProfile(proxies, {}, kv::app::defaultDNSSettings(), record);

    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].kind, Kind::noCurrentProfile);
    EXPECT_EQ(outcomes[1].kind, Kind::saved);
    EXPECT_EQ(outcomes[2].kind, Kind::failed);
    EXPECT_FALSE(outcomes[2].errorText.empty());
    EXPECT_EQ(m.sender.sent.size(), 1u) << "nothing sent after the failed write";
}

TEST(ViewModelProfiles, ReloadOrResendWritesTheDefaultWhenNothingIsActive) {
    Model m;
    EXPECT_TRUE(runAsync(m.model.reloadOrResendActiveProfile()));
    EXPECT_EQ(m.sender.sent, (std::vector<std::string>{kEmptyProfile, kEmptyProfile}));
}

TEST(ViewModelProfiles, ImportStoresReencodedOrLeavesAListedNamePending) {
    Model m;
    m.model.loadAvailableConfigs();
    TempDir outside;
    writeText(outside / "new.ppx", "<ProxyProfile>\n <ProxyList />\n <RuleList />\n <Extra/>\n</ProxyProfile>");
    m.model.importProfile(outside / "new.ppx");
    EXPECT_EQ(readText(m.profile("new.ppx")), kEmptyProfile) << "stored in the application's encoding";
    EXPECT_EQ(m.manager.activeProfileName(), "empty.ppx") << "an import is not activated";

    writeText(outside / "empty.ppx", kRemoteProfile);
    m.model.importProfile(outside / "empty.ppx");
    EXPECT_TRUE(m.model.showOverwriteAlert());
    ASSERT_TRUE(m.model.pendingImportData());
    EXPECT_EQ(asText(m.model.pendingImportData()->second), kRemoteProfile);
    EXPECT_EQ(readText(m.profile("empty.ppx")), kEmptyProfile) << "nothing overwritten";

    writeText(outside / "EMPTY.ppx", kEmptyProfile);
    m.model.importProfile(outside / "EMPTY.ppx");
    EXPECT_TRUE(std::filesystem::exists(m.profile("EMPTY.ppx"))) << "names compare case-sensitively";
}

TEST(ViewModelProfiles, ImportFailuresAreInvalidDataAndStoreNothing) {
    Model m;
    m.model.loadAvailableConfigs();
    TempDir outside;
    writeText(outside / "notprofile.ppx", "hello");
    ASSERT_EQ(::mkfifo((outside / "fifo.ppx").c_str(), 0600), 0);
    const auto before = listTree(m.folders.profiles);
    for (const auto& file : {outside / "notprofile.ppx", outside / "fifo.ppx", std::filesystem::path("/dev/zero"),
                             outside / "missing.ppx", outside.path() / ".."}) {
        SCOPED_TRACE(file.string());
        std::string text;
        EXPECT_EQ(errorCase([&] { m.model.importProfile(file); }, &text), ViewModel::ProfileError::Case::invalidData);
        EXPECT_TRUE(text.starts_with("Failed to read data from URL: ")) << text;
    }
    EXPECT_EQ(listTree(m.folders.profiles), before);
}

TEST(ViewModelProfiles, ExportCopiesBytesAndKeepsFilesWhole) {
    Model m;
    m.model.loadAvailableConfigs();
    writeText(m.profile("spaced.ppx"), "<ProxyProfile>\n<ProxyList />\n<RuleList />\n</ProxyProfile>");
    TempDir outside;

    // Missing and invalid sources fail before any panel.
    try {
        runAsync(m.model.exportConfig("missing.ppx"));
        FAIL();
    } catch (const kv::app::AppError& e) {
        EXPECT_EQ(e.error().code, -1);
        EXPECT_EQ(e.error().domain, "com.quorvalis.kestrelvane");
        EXPECT_EQ(e.error().description, "Configuration file not found");
    }
    writeText(m.profile("bad.ppx"), "<nope");
    EXPECT_ANY_THROW(runAsync(m.model.exportConfig("bad.ppx")));
    EXPECT_TRUE(m.panels.asked.empty());

    // Onto an existing file: replaced byte for byte.
    writeText(outside / "old.ppx", "old");
    m.panels.answers = {outside / "old.ppx"};
    runAsync(m.model.exportConfig("spaced.ppx"));
    EXPECT_EQ(readText(outside / "old.ppx"), readText(m.profile("spaced.ppx")));
    EXPECT_EQ(m.panels.asked.back(), (std::pair<std::string, std::string>{"spaced.ppx", "ppx"}));

    // Cancel: nothing written.
    m.panels.answers = {std::nullopt};
    runAsync(m.model.exportConfig("spaced.ppx"));

    // Onto its own stored file: unchanged, still there.
    const auto stored = readText(m.profile("spaced.ppx"));
    m.panels.answers = {m.profile("spaced.ppx")};
    runAsync(m.model.exportConfig("spaced.ppx"));
    EXPECT_EQ(readText(m.profile("spaced.ppx")), stored);

    // A write that fails (here: past the file size limit) leaves the target whole.
    writeText(outside / "keep.ppx", "keep");
    m.panels.answers = {outside / "keep.ppx"};
    {
        FileSizeLimit limit(8);
        EXPECT_ANY_THROW(runAsync(m.model.exportConfig("spaced.ppx")));
    }
    EXPECT_EQ(readText(outside / "keep.ppx"), "keep");
    EXPECT_EQ(listTree(outside.path()), (std::set<std::string>{"keep.ppx", "old.ppx"})) << "no temporary file left";
}

TEST(ViewModelProfiles, DeletingTheLastProfileLeavesTheDefaultActive) {
    Model m;
    m.model.loadAvailableConfigs();
    m.manager.createNewProfileFile("only");
    std::filesystem::remove(m.profile("empty.ppx"));
    m.model.loadAvailableConfigs();
    ASSERT_EQ(m.model.selectedConfig(), "only.ppx");
    m.model.deleteProfile();
    EXPECT_FALSE(std::filesystem::exists(m.profile("only.ppx")));
    EXPECT_EQ(m.model.availableConfigs(), std::vector<std::string>{"empty.ppx"});
    EXPECT_EQ(m.model.selectedConfig(), "empty.ppx");
    EXPECT_EQ(readText(m.profile("empty.ppx")), kEmptyProfile);

    Model fresh;
    std::string text;
    EXPECT_EQ(errorCase([&] { fresh.model.deleteProfile(); }, &text), ViewModel::ProfileError::Case::invalidData);
    EXPECT_EQ(text, "Failed to get active profile");
}

TEST(ViewModelLogs, ExportAsksForTheSuggestedNameAndReportsCancel) {
    Model m;
    m.panels.answers = {std::nullopt, m.home / "logs.zip"};
    EXPECT_EQ(runAsync(m.model.exportLogs()), "");
    EXPECT_TRUE(m.archive.targets.empty());
    EXPECT_EQ(runAsync(m.model.exportLogs()), (m.home / "logs.zip").string());
    const auto& [name, extension] = m.panels.asked.front();
    EXPECT_EQ(extension, "zip");
    EXPECT_EQ(name, ViewModel::suggestedLogArchiveName(m.now));
    EXPECT_TRUE(name.starts_with("Kestrelvane-Logs-") && name.ends_with(".zip") && name.size() == 36) << name;
}

// ---- remote profile over loopback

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

namespace {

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

kv::app::DownloadError downloadError(kv::app::NetworkDownloader& network, const std::string& url, std::size_t cap) {
    try {
        runAsync(network.get(url, 3s, cap, {}));
    } catch (const kv::app::DownloadError& e) {
        return e;
    }
    ADD_FAILURE() << "the download of " << url << " succeeded";
    return kv::app::DownloadError(kv::app::DownloadError::Kind::other, "");
}

}  // namespace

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

TEST(NetworkDownloaderTest, RefusesOversizedAndIncompleteBodies) {
    HttpFixture http;
    http.replies["/ok"] = {200, "12345"};
    http.replies["/big"] = {200, std::string(5000, 'x')};
    http.replies["/announced"] = {200, "x", false, 100 * 1024 * 1024};
    http.replies["/short"] = {200, kRemoteProfile, false, kRemoteProfile.size() + 100};
    kv::app::NetworkDownloader network(kv::task::mainScheduler());

    const auto ok = runAsync(network.get(http.base() + "/ok", 3s, 5, {}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(asText(ok.body), "12345") << "a body of exactly the cap is accepted";
    EXPECT_EQ(std::string(downloadError(network, http.base() + "/big", 1000).what()), "response body too large");
    EXPECT_EQ(std::string(downloadError(network, http.base() + "/announced", 1000).what()), "response body too large");
    // The connection closed before the announced length arrived: a transfer error, not a profile.
    EXPECT_EQ(downloadError(network, http.base() + "/short", 1 << 20).kind(), kv::app::DownloadError::Kind::other);
    EXPECT_EQ(downloadError(network, "ftp://127.0.0.1/x", 1000).kind(), kv::app::DownloadError::Kind::other);
}

TEST(NetworkDownloaderTest, StopsReadingAtTheCapAndNeverHoldsMore) {
    // A 50 MB profile, announced in Content-Length or chunked without a length: the update
    // fails as a network error while the downloader never holds more than the cap of a
    // profile file, and the server is not read to its end.
    constexpr std::size_t kHuge = 50 * 1024 * 1024;
    struct Case {
        const char* path;
        bool chunked;
        int refusedByLength;
        int refusedWhileStreaming;
    };
    for (const auto& c : {Case{"/announced.ppx", false, 1, 0}, Case{"/chunked.ppx", true, 0, 1}}) {
        SCOPED_TRACE(c.path);
        HttpFixture http;
        http.replies[c.path] = {200, "", false, std::nullopt, kHuge, c.chunked};
        Model m;
        m.model.loadAvailableConfigs();
        m.model.setProfileRemoteURL(http.base() + c.path);
        std::string text;
        EXPECT_EQ(errorCase([&] { runAsync(m.model.updateProfileFromRemote(), 30s); }, &text),
                  ViewModel::ProfileError::Case::invalidData);
        EXPECT_EQ(text, "Network error: response body too large");
        EXPECT_EQ(m.model.lastUpdateStatus()->message, "Network error: response body too large");
        const auto& counters = m.network.counters();
        EXPECT_EQ(counters.refusedByLength, c.refusedByLength);
        EXPECT_EQ(counters.refusedWhileStreaming, c.refusedWhileStreaming);
        EXPECT_LE(counters.peakBodyBytes, kv::app::kMaxProfileFileSize);
        EXPECT_LE(counters.peakUnreadBytes, static_cast<std::size_t>(4 * kv::app::NetworkDownloader::kReadBufferSize))
            << "Qt's own buffer stays near its read buffer size";
        if (c.chunked)
            EXPECT_GT(counters.peakBodyBytes, kv::app::kMaxProfileFileSize / 2) << "read up to the cap";
        else
            EXPECT_EQ(counters.peakBodyBytes, 0u) << "refused at the headers";
        EXPECT_LT(http.sent[c.path], kHuge / 2) << "the transfer stopped near the cap";
        EXPECT_FALSE(std::filesystem::exists(m.profile(std::string(c.path).substr(1))));
    }

    // A streamed body of exactly the cap still arrives whole.
    HttpFixture http;
    http.replies["/whole"] = {200, "", false, std::nullopt, 300 * 1024, true};
    kv::app::NetworkDownloader network(kv::task::mainScheduler());
    const auto whole = runAsync(network.get(http.base() + "/whole", 3s, 300 * 1024, {}));
    EXPECT_EQ(whole.body.size(), 300u * 1024);
    EXPECT_EQ(network.counters().peakBodyBytes, 300u * 1024);
}

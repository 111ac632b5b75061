// The view model: its settings and timer, the profile list, import, export and deletion.

#include "app/Models/ViewModelTestSupport.hpp"
#include "app/Models/ProfileEditor/ViewModelEditingStore.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/MainScheduler.hpp"
#include "tests/support/Clocks.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace kv::testing;
using namespace kv::testing::view_model;
using namespace std::chrono_literals;
using kv::app::ViewModel;

namespace {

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
        kv::app::ProfileManager manager({home / "p", home / "o"}, defaults, sender, kv::testing::mainScheduler());
        FakePanels panels;
        NoArchive archive;
        kv::app::NetworkDownloader network(time);
        ViewModel model(manager, defaults, {time, panels, archive, network, kv::testing::systemClock()});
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

// A profile laid out over lines by another program is imported with its values trimmed;
// a Proxy rule that names a proxy the profile does not list is named at import (the
// profile is still stored: the file reads), so are targets the rule engine takes other than
// as written, and a profile whose rules all find their proxy imports without a word.
TEST(ViewModelProfiles, ImportNamesRulesWhoseProxyIsMissing) {
    Model m;
    m.model.loadAvailableConfigs();
    TempDir outside;
    const std::string pretty = R"(<ProxyProfile>
  <ProxyList>
    <Proxy id="p" type="SOCKS5">
      <Options />
      <Port>1080</Port>
      <Address>127.0.0.1</Address>
    </Proxy>
  </ProxyList>
  <RuleList>
    <Rule enabled="true">
      <Name>Via p</Name>
      <Action type="Proxy">
        p
      </Action>
    </Rule>
    RULES
  </RuleList>
</ProxyProfile>
)";
    auto withRules = [&](const std::string& rules) {
        std::string text = pretty;
        text.replace(text.find("RULES"), 5, rules);
        return text;
    };
    writeText(outside / "good.ppx", withRules(""));
    EXPECT_EQ(m.model.importProfile(outside / "good.ppx"), std::nullopt);
    const auto stored = kv::ProxyProfile::fromXML(readText(m.profile("good.ppx")));
    EXPECT_EQ(stored.ruleList.rule.at(0).action, (kv::ProxyProfile::RuleList::Rule::Action{"Proxy", "p"}));

    writeText(outside / "one.ppx",
              withRules("<Rule enabled=\"true\"><Name>Gone</Name><Action type=\"Proxy\">q</Action></Rule>"));
    const auto one = m.model.importProfile(outside / "one.ppx");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one,
              "Imported \"one.ppx\", but a rule names a proxy that the profile does not list, so its flows are "
              "closed: \u201CGone\u201D (proxy \u201Cq\u201D).");
    EXPECT_TRUE(std::filesystem::exists(m.profile("one.ppx")));

    writeText(outside / "two.ppx",
              withRules("<Rule enabled=\"false\"><Name>A</Name><Action type=\"Proxy\">P</Action></Rule>"
                        "<Rule enabled=\"true\"><Name>B</Name><Action type=\"Proxy\"/></Rule>"
                        "<Rule enabled=\"true\"><Name>C</Name><Action type=\"Direct\">q</Action></Rule>"));
    const auto two = m.model.importProfile(outside / "two.ppx");
    ASSERT_TRUE(two);
    EXPECT_NE(two->find("but 2 rules name proxies that the profile does not list, so their flows are closed: "
                        "\u201CA\u201D (proxy \u201CP\u201D), \u201CB\u201D (no proxy)."),
              std::string::npos)
        << *two;
    EXPECT_EQ(two->find("\u201CC\u201D"), std::string::npos) << "only Proxy rules need a proxy";

    // Targets the rule engine takes other than as written: its notes, after the missing proxy.
    writeText(outside / "zones.ppx",
              withRules("<Rule enabled=\"true\"><Name>Z</Name><Action type=\"Proxy\">q</Action>"
                        "<Targets>2001:db8::14%eth0; [2001:db8::4]; ::ffff:10.77.0.5; fd66::/129</Targets></Rule>"));
    const auto zones = m.model.importProfile(outside / "zones.ppx");
    ASSERT_TRUE(zones);
    EXPECT_EQ(
        *zones,
        "Imported \"zones.ppx\", but a rule names a proxy that the profile does not list, so its flows are "
        "closed: \u201CZ\u201D (proxy \u201Cq\u201D). Rule \u201CZ\u201D: The zone of 2001:db8::14%eth0 is "
        "dropped: the rule takes 2001:db8::14 on every interface. Rule \u201CZ\u201D: Invalid IPv6 prefix: 129 in "
        "fd66::/129. Prefix length must be between 0 and 128.");
    writeText(outside / "mapped.ppx", withRules("<Rule enabled=\"true\"><Name>M</Name><Action type=\"Direct\"/>"
                                                "<Targets>[::ffff:10.77.0.5]; 2001:DB8::1</Targets></Rule>"));
    EXPECT_EQ(m.model.importProfile(outside / "mapped.ppx"), std::nullopt);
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

// A person reads which file, what is wrong with it and where: never a debug form, never a
// word about URLs for a local file, never a value of the file (a password).
TEST(ViewModelProfiles, ImportFailuresSayWhichFileWhatIsWrongAndWhere) {
    Model m;
    m.model.loadAvailableConfigs();
    TempDir outside;
    const std::string proxy = "<Proxy id=\"p\" type=\"SOCKS5\"><Options/><Address>h</Address>";
    const struct {
        const char* name;
        std::optional<std::string> content;  // none: no such file
        std::string says;
    } cases[] = {
        {"broken.ppx", "<ProxyProfile>\n  <ProxyList>\n</ProxyProfile>\n",
         "the file is not a well-formed XML document: mismatched tag at line 3, column "},
        {"port.ppx",
         "<ProxyProfile><ProxyList>" + proxy + "<Port>70000</Port></Proxy></ProxyList><RuleList/></ProxyProfile>",
         "the profile's ProxyList \u203A Proxy 1 \u203A Port is not a decimal number from 0 to 65535."},
        {"password.ppx",
         "<ProxyProfile><ProxyList>" + proxy +
             "<Port>1</Port><Authentication enabled=\"maybe\" Username=\"u\" Password=\"secret\"/></Proxy></ProxyList>"
             "<RuleList/></ProxyProfile>",
         "the profile's ProxyList \u203A Proxy 1 \u203A Authentication \u203A enabled is not a boolean."},
        {"missing.ppx", std::nullopt, "the file could not be read (cannot open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content) writeText(outside / c.name, *c.content);
        try {
            m.model.importProfile(outside / c.name);
            ADD_FAILURE() << "imported";
        } catch (const ViewModel::ProfileError& e) {
            const std::string& sentence = e.sentence();
            EXPECT_TRUE(sentence.starts_with("Could not import \"" + std::string(c.name) + "\" from " +
                                             outside.path().string() + ": "))
                << sentence;
            EXPECT_NE(sentence.find(c.says), std::string::npos) << sentence;
            EXPECT_EQ(sentence.find("URL"), std::string::npos) << sentence;
            EXPECT_EQ(sentence.find("invalidData"), std::string::npos) << sentence;
            EXPECT_EQ(sentence.find("secret"), std::string::npos) << sentence;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(m.profile("password.ppx")));

    // Blanks around a password, in the attribute form as in the element form, are imported
    // as written.
    writeText(outside / "spaced.ppx", "<ProxyProfile><ProxyList>" + proxy +
                                          "<Port>1</Port><Authentication enabled=\"1\" Username=\" u\" "
                                          "Password=\"  pass  \"/></Proxy></ProxyList><RuleList/></ProxyProfile>");
    m.model.importProfile(outside / "spaced.ppx");
    const auto stored = kv::ProxyProfile::fromXML(readText(m.profile("spaced.ppx")));
    EXPECT_EQ(stored.proxyList.proxy.at(0).authentication,
              (kv::ProxyProfile::ProxyList::Proxy::Authentication{true, " u", "  pass  "}));

    // Replacing a listed profile checks the file the same way: a broken one replaces nothing.
    const std::string before = readText(m.profile("empty.ppx"));
    writeText(outside / "empty.ppx", "<ProxyProfile><ProxyList>");
    EXPECT_THROW(m.model.importProfile(outside / "empty.ppx", true), ViewModel::ProfileError);
    EXPECT_EQ(readText(m.profile("empty.ppx")), before);
    writeText(outside / "empty.ppx", "<ProxyProfile>\n<ProxyList/>\n<RuleList/>\n</ProxyProfile>");
    m.model.importProfile(outside / "empty.ppx", true);
    EXPECT_EQ(readText(m.profile("empty.ppx")), kEmptyProfile) << "stored in the application's encoding";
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

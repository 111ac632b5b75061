// A rule edited in the window reaches the real extension program over the link.

#include "support/AppLinkFixture.hpp"
#include "app/Views/ProfileEditor/ProfileSettingsView.hpp"
#include "app/Views/ProfileEditor/RuleEditorView.hpp"
#include "app/Views/ProfileEditor/RuleTableView.hpp"
#include "extension/ProcessTestSupport.hpp"
#include "support/ProfileEditorFakes.hpp"

#include <QApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>

using namespace kv::testing;
using kvtest::ExtensionProcess;

namespace {

// The profile store's save as far as the link goes: the edited profile is written to
// its file, read back, and the file's bytes go to the extension without waiting.
class LinkedProfileStore final : public kv::app::ProfileEditingStore {
public:
    // The file must already hold a profile, since the constructor reads and parses it. The client
    // is kept by reference and must outlive the store.
    LinkedProfileStore(kv::app::XPCClient& client, std::filesystem::path file)
        : client_(client), file_(std::move(file)), profile_(kv::ProxyProfile::fromXML(kv::testing::readBytes(file_))) {}

    // Empty until the extension has answered, then whether it took the profile. This separates "no
    // answer yet" from a refusal.
    std::optional<bool> reply;
    std::string sentBytes;

    bool isLoadingProfiles() const override { return false; }
    std::optional<std::string> selectedConfig() const override { return file_.filename().string(); }
    std::optional<std::string> activeProfileName() const override { return file_.filename().string(); }
    std::optional<kv::ProxyProfile> currentProfile() const override { return profile_; }

    // Runs done before returning, while the extension's answer arrives later through reply. The
    // handler given to the client captures this, so the store has to live until that answer is in.
    void updateCurrentProfile(std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies,
                              std::vector<kv::ProxyProfile::RuleList::Rule> rules,
                              kv::ProxyProfile::DNSSettings dnsSettings,
                              std::function<void(kv::app::ProfileSaveOutcome)> done) override {
        auto copy = profile_;
        copy.proxyList.proxy = std::move(proxies);
        copy.ruleList.rule = std::move(rules);
        // DNS settings are written only if the profile already has a resolve section or the
        // settings differ from the defaults. Otherwise setDnsSettings is skipped and an edit to a
        // rule leaves the DNS part as it was.
        if ((copy.options && copy.options->resolve) || dnsSettings != kv::ProxyProfile{}.dnsSettings())
            copy.setDnsSettings(dnsSettings);
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the next line reads it back.
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << copy.toXML();
        sentBytes = kv::testing::readBytes(file_);
        // Parsed again from the written bytes, so currentProfile() returns what the file holds
        // rather than what was in memory.
        profile_ = kv::ProxyProfile::fromXML(sentBytes);
        client_.sendProfile(kv::ByteBuffer(sentBytes.begin(), sentBytes.end()), [this](bool ok) { reply = ok; });
        done({kv::app::ProfileSaveOutcome::Kind::saved, {}, {}});
    }

private:
    kv::app::XPCClient& client_;
    // Must stay declared before profile_: members are initialised in declaration order, and
    // profile_ is read from file_, the parameter having been moved from by then.
    std::filesystem::path file_;
    kv::ProxyProfile profile_;
};

}  // namespace

TEST_F(LinkTest, ARuleEditedInTheWindowReachesTheRealExtension) {
    ExtensionProcess extension(std::map<std::string, std::string>{{"KV_EXT_STUB_PROVIDER", "1"}}, {},
                               kvtest::kTestingExtension);
    ASSERT_TRUE(extension.waitReady());
    kv::app::XPCClientSettings settings;
    // The path belongs to the process just started, so the client is set up only after waitReady()
    // has succeeded.
    settings.socketPath = extension.socketPath();
    useClient(settings);
    ASSERT_EQ(connect(), true);

    const auto file = dir.path() / "edited.ppx";
    {
        // Remote DNS on, so that the extension can tell the route of a host name.
        auto profile = kv::ProxyProfile::fromXML(kvtest::kValidProfile);
        auto dns = profile.dnsSettings();
        dns.enabled = true;
        dns.mode = kv::ProxyProfile::DNSSettings::Mode::remote;
        profile.setDnsSettings(dns);
        // Written before the store is built, because its constructor reads this file.
        std::ofstream(file, std::ios::binary) << profile.toXML();
    }
    LinkedProfileStore store(*client, file);

    bool ended = false;
    kv::app::ProfileSettingsView::show({store, kv::task::mainScheduler(), {}, "127.0.0.1", {}}, [&] { ended = true; });
    kv::app::ProfileSettingsView* view = nullptr;
    // The view is looked up among the top-level widgets by its window title; the visibility check
    // passes over hidden windows with the same title.
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == "Profile Setting")
            view = widget->findChild<kv::app::ProfileSettingsView*>();
    ASSERT_TRUE(view);

    view->model().setSelectedTab(kv::app::ProfileSettingsView::SettingsTab::rules);
    auto* table = view->ruleTab()->table();
    // The edit button acts on the selected row, so the first rule has to be selected before the
    // click.
    table->selectionModel()->select(table->model()->index(0, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view->ruleTab()->editButton()->click();
    auto* sheet = view->ruleTab()->editorSheet();
    ASSERT_TRUE(sheet);
    sheet->nameField()->setText(QStringLiteral("Edited Web"));
    sheet->targetsEditor()->setPlainText(QStringLiteral("edited.test"));
    // Confirming the sheet puts the edit into the window's model; only the save button passes it
    // on to the store.
    sheet->confirmButton()->click();
    view->saveButton()->click();

    // Two independent events: the window ends because the store reported the save, and reply
    // arrives over the link. Either may come first, so both are awaited.
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended && store.reply.has_value(); }));
    EXPECT_EQ(*store.reply, true) << "the extension took the profile";
    const auto bytes = kv::testing::readBytes(file);
    EXPECT_NE(bytes.find("<Name>Edited Web</Name>"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("<Targets>edited.test</Targets>"), std::string::npos) << bytes;
    EXPECT_EQ(store.sentBytes, bytes) << "the file's bytes went over the link unchanged";

    // The extension's rule engine now routes the edited target by the edited rule.
    Completion<std::optional<kv::RemoteDNSRouteDiagnosticResult>> route;
    client->runRemoteDNSRouteDiagnostic({"edited.test", 443, std::nullopt, false}, route.handler());
    ASSERT_TRUE(kv::testing::runUntil([&] { return route.done(); }));
    // Two levels to check: whether the completion received a value, and whether that optional
    // value holds a result.
    ASSERT_TRUE(route.value && *route.value);
    EXPECT_EQ((*route.value)->ruleName, "Edited Web");
    EXPECT_EQ((*route.value)->action, kv::RemoteDNSRouteDiagnosticAction::proxy);

    // The client is stopped and its posted work drained while store and route still exist, as
    // handlers given to the client refer to them.
    client->stop();
    kv::testing::drainPosted();
}

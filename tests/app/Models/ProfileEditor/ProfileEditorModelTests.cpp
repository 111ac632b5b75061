/*
 * Checks the model behind the window that edits a whole profile. It copies proxies, rules and DNS
 * settings from the store when it is built, lets the tables change the copies, and hands them back
 * in save(), whose outcome arrives through the signal saveFinished. A save is refused when the
 * profile was still loading at opening, or when the store's profile no longer matches the one that
 * was copied. FakeProfileStore decides how the store answers and ManualScheduler when time passes,
 * so failures, late answers and the timeout can be played out without waiting.
 */
#include "app/Models/ProfileEditor/ProfileEditorModel.hpp"

#include "support/AppEventLoop.hpp"
#include "support/ProfileEditorFakes.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <gtest/gtest.h>

using namespace kv::app;
using namespace std::chrono_literals;
using kv::testing::FakeProfileStore;
using kv::testing::makeProxy;
using kv::testing::makeRule;

namespace {

// The password is an unusual text, so that a search of the log cannot match it by chance.
kv::ProxyProfile sampleProfile() { return kv::testing::sampleEditorProfile("top-secret-pw"); }

// The store and the scheduler are fixture members, so they outlive the models that the tests hold
// in local variables.
struct EditorWindowModel : ::testing::Test {
    FakeProfileStore store;
    kv::task::ManualScheduler time;
    std::vector<ProfileEditorModel::SaveResult> results;

    // Builds a model on the store as it stands at this moment, so a test must set the profile and
    // the loading flag first. The connected lambda writes to results, which lets a test see how
    // many answers came and in what order.
    std::unique_ptr<ProfileEditorModel> open() {
        auto model = std::make_unique<ProfileEditorModel>(store, time, nullptr, "127.0.0.1");
        QObject::connect(model.get(), &ProfileEditorModel::saveFinished,
                         [this](ProfileEditorModel::SaveResult result) { results.push_back(result); });
        return model;
    }
};

}  // namespace

TEST_F(EditorWindowModel, CopiesTheCurrentProfileAndSavesIt) {
    store.profile = sampleProfile();
    auto model = open();
    EXPECT_EQ(model->settingProxies(), store.profile->proxyList.proxy);
    EXPECT_EQ(model->settingRules(), store.profile->ruleList.rule);
    EXPECT_EQ(model->selectedTab(), ProfileEditorModel::SettingsTab::proxies);
    EXPECT_TRUE(model->canSave());

    kv::testing::CapturedLog log{kv::app::appLog()};
    // Swaps the first two rules in the model's copy. The store sees the new order, with R2 first,
    // only after save().
    model->ruleTable().moveDown(0);
    model->save();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].saved);
    EXPECT_EQ(store.profile->ruleList.rule[0].id, "R2");
    EXPECT_FALSE(store.profile->options) << "unchanged default DNS settings add no resolve block";
    EXPECT_TRUE(log.has("Savie profile proxies: [Proxy("));
    EXPECT_TRUE(log.has("Savie profile rules: [Rule("));
    EXPECT_TRUE(log.has("Savie profile dns settings: DNSSettings(enabled: false"));
    EXPECT_FALSE(log.has("top-secret-pw")) << "a password reached the log";
}

TEST_F(EditorWindowModel, FailuresAndNoProfileAreReportedAndNotSaved) {
    store.profile = sampleProfile();
    auto model = open();
    kv::testing::CapturedLog log{kv::app::appLog()};
    store.answer = FakeProfileStore::Answer::fail;
    model->save();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].saved);
    // The window gets the readable sentence, while the log gets the technical text with ENOSPC.
    EXPECT_EQ(results[0].errorMessage, "The disk is full.");
    EXPECT_TRUE(log.has("Failed to update profile: disk full (ENOSPC)"));
    EXPECT_TRUE(model->canSave()) << "the window may try again";

    store.answer = FakeProfileStore::Answer::noProfile;
    model->save();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[1].saved);
    EXPECT_EQ(results[1].errorMessage, ProfileEditorModel::noCurrentProfileMessage());
}

TEST_F(EditorWindowModel, OpenedWhileLoadingCannotSave) {
    store.loading = true;
    store.profile = sampleProfile();
    auto model = open();
    EXPECT_TRUE(model->settingProxies().empty());
    EXPECT_TRUE(model->settingRules().empty());
    // Without a profile to copy, the DNS settings are those of a default-built profile, not blank
    // ones.
    EXPECT_EQ(model->settingDNSSettings(), kv::ProxyProfile{}.dnsSettings());
    EXPECT_EQ(*model->settingDNSSettings().exclusionList, "localhost;%ComputerName%;%SimpleHostnames%;*.local;*.lan");
    EXPECT_FALSE(model->canSave());
    store.loading = false;  // loading ends later: the empty copies still must not be written
    model->save();
    // The refusal must come before the store is asked. The model remembers that it was opened too
    // early, even though loading is over by now.
    EXPECT_EQ(store.saves, 0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].errorMessage, ProfileEditorModel::loadingMessage());
}

TEST_F(EditorWindowModel, RefusesToSaveOverAProfileThatChangedMeanwhile) {
    store.profile = sampleProfile();
    auto model = open();
    // A re-read of the same file gives new rule ids: that is no change.
    for (auto& rule : store.profile->ruleList.rule) rule.id += "-reread";
    model->save();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].saved);

    // Each new model takes the store's present state as its starting point, so the changes made
    // for one step do not disturb the next.
    auto second = open();
    store.profile->proxyList.proxy[1].port = 9999;  // automatic update brought a newer profile
    second->save();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[1].saved);
    EXPECT_EQ(results[1].errorMessage, ProfileEditorModel::profileChangedMessage());
    // Still 1, from the first model: the refused save never reached the store.
    EXPECT_EQ(store.saves, 1);

    auto third = open();
    // The contents are the same as at opening; the name of the active profile alone is enough to
    // refuse the save.
    store.name = "other.ppx";  // another profile became active
    third->save();
    EXPECT_EQ(results.back().errorMessage, ProfileEditorModel::profileChangedMessage());
    EXPECT_EQ(store.saves, 1);

    auto fourth = open();
    store.profile->ruleList.rule[0].ports = "1-2";  // a rule edited elsewhere
    fourth->save();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results.back().errorMessage, ProfileEditorModel::profileChangedMessage());
    EXPECT_EQ(store.saves, 1);
}

TEST_F(EditorWindowModel, SaveInFlightBlocksAnotherAndTimesOut) {
    store.profile = sampleProfile();
    // With hold the store does not answer but keeps the callback in store.held, so the test
    // decides when the answer comes.
    store.answer = FakeProfileStore::Answer::hold;
    auto model = open();
    model->save();
    EXPECT_TRUE(model->isSaving());
    EXPECT_FALSE(model->canSave());
    // A second save during the first is ignored: the store gets no second request.
    model->save();
    EXPECT_EQ(store.saves, 1);
    // Moves the manual clock to the time limit. The result then comes through the event loop, so
    // the test has to run the loop until it is there.
    time.advance(ProfileEditorModel::kSaveTimeout);
    ASSERT_TRUE(kv::testing::runUntil([&] { return !results.empty(); }, 2s));
    EXPECT_FALSE(results[0].saved);
    EXPECT_EQ(results[0].errorMessage, ProfileEditorModel::timedOutMessage());
    EXPECT_TRUE(model->canSave());
    store.held({kv::app::ProfileSaveOutcome::Kind::saved, {}, {}});  // a late answer changes nothing
    // Runs what is still queued. Without this a second result could be waiting unseen, and the
    // count below would pass too early.
    kv::testing::drainPosted();
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(EditorWindowModel, AModelGoneBeforeTheAnswerIsLeftAlone) {
    store.profile = sampleProfile();
    store.answer = FakeProfileStore::Answer::hold;
    auto model = open();
    model->save();
    // The model goes while its save is open. The callback that the store still holds runs
    // afterwards and must not touch the destroyed model.
    model.reset();
    store.held({kv::app::ProfileSaveOutcome::Kind::saved, {}, {}});
    kv::testing::drainPosted();
    EXPECT_TRUE(results.empty());
}

TEST_F(EditorWindowModel, DeletedProxiesAreFlaggedInRules) {
    store.profile = sampleProfile();
    auto model = open();
    EXPECT_TRUE(model->rulesWithMissingProxy().empty());
    model->proxyTable().setSelection({"P2"});
    // The proxy is removed from the model's copy only, and nothing is saved, so the rules are
    // compared with the edited table and not with the store.
    model->proxyTable().deleteSelected();
    EXPECT_EQ(model->rulesWithMissingProxy(), std::vector<std::string>{"via proxy"});
    // The rule still names P2, but with no such proxy left the action cell has no name to show.
    EXPECT_EQ(model->ruleTable().data(model->ruleTable().index(0, RuleTableModel::action), Qt::DisplayRole).toString(),
              "");
}

/*
 * Checks the DNS tab by operating its widgets and reading back the visible texts and the settings
 * handed to the change callback. Both tests start from the DNS settings of a default profile. The
 * capability texts depend on the enabled toggle and the mode together, and the callback receives a
 * complete settings value, not just the field that changed.
 */
#include "app/Views/ProfileEditor/DNSTabView.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace kv::app;
using Settings = kv::ProxyProfile::DNSSettings;

TEST(DNSTab, CapabilitiesFollowRemoteDNS) {
    const QString paused = helpText(DNSCapabilityStatus::inactive);
    const QString on = helpText(DNSCapabilityStatus::supported);
    const QString never = helpText(DNSCapabilityStatus::unsupported);
    std::vector<Settings> changes;
    DNSTabView tab(kv::ProxyProfile{}.dnsSettings(), DNSTabView::defaultModeDescriptions(),
                   [&](const Settings& s) { changes.push_back(s); });
    EXPECT_EQ(tab.capabilityHelpTexts(), (QStringList{paused, paused, paused, never}));
    tab.enabledToggle()->setChecked(true);  // enabled, still local
    EXPECT_EQ(tab.capabilityHelpTexts(), (QStringList{paused, paused, paused, never}));
    // The third condition needed: only enabled and remote together turn the first three texts to
    // supported. The fourth stays unsupported in all four states.
    tab.modeButton(Settings::Mode::remote)->click();
    EXPECT_TRUE(tab.settings().usesRemoteDNS());
    EXPECT_EQ(tab.capabilityHelpTexts(), (QStringList{on, on, on, never}));
    tab.enabledToggle()->setChecked(false);  // remote but off
    EXPECT_EQ(tab.capabilityHelpTexts(), (QStringList{paused, paused, paused, never}));
    // One report for each of the three user actions, so building the tab reported nothing.
    // Switching off keeps the chosen mode.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes.back().mode, Settings::Mode::remote);
}

TEST(DNSTab, ExclusionListAndAllowListCaption) {
    std::optional<Settings> last;
    // Only the remote mode has a description here while the default mode is local, so the
    // description lookup finds no entry.
    DNSTabView tab(kv::ProxyProfile{}.dnsSettings(), {{Settings::Mode::remote, QStringLiteral("remote only")}},
                   [&](const Settings& s) { last = s; });
    EXPECT_EQ(tab.exclusionEditor()->toPlainText(), "localhost;%ComputerName%;%SimpleHostnames%;*.local;*.lan");
    EXPECT_EQ(tab.modeDescription()->text(), "") << "a mode without a description shows an empty line";
    EXPECT_EQ(tab.allowListCaption()->text(),
              "Matching hostnames resolve locally and will not use fake-IP runtime mapping.");
    tab.allowListToggle()->setChecked(true);
    EXPECT_EQ(tab.allowListCaption()->text(),
              "Only matching hostnames can use Remote DNS; all others resolve locally.");
    // The blank before "a" goes, the one between "a" and the semicolon stays.
    tab.exclusionEditor()->setPlainText(QStringLiteral(" a ;b"));
    EXPECT_EQ(last->exclusionList, "a ;b") << "stored without outer blanks, which would not read back";
    tab.exclusionEditor()->clear();
    EXPECT_FALSE(last->exclusionList) << "an emptied list is no list";
    // The toggle was set before the text edits; it is still true because every report carries the
    // whole settings.
    EXPECT_TRUE(last->onlyFromListMode);
}

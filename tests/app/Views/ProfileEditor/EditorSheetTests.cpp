/*
 * Tests the filtered text fields, the proxy and rule sheets and the clipboard function as real
 * widgets, mostly through key presses, pastes and clicks. The sheets hand a finished value to a
 * save callback, which the tests collect in a vector, so an empty vector shows that nothing was
 * saved. Confirm buttons, error labels and notes are read between the edits. The steps within a
 * test build on one another, since each starts from the field contents the previous one left.
 */
#include "app/Views/ProfileEditor/FilteredTextFields.hpp"
#include "app/Views/ProfileEditor/ProfileSettingsView.hpp"
#include "app/Views/ProfileEditor/ProxyEditView.hpp"
#include "app/Views/ProfileEditor/RuleEditorView.hpp"

#include "support/AppEventLoop.hpp"
#include "support/ProfileEditorFakes.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kv::app;
using kv::testing::makeProxy;
using kv::testing::makeRule;

TEST(FilteredFields, TypingAndPastingKeepOnlyAllowedCharacters) {
    QString bound;
    CustomTextField field(QStringLiteral("0123456789"), QStringLiteral("port"), [&](const QString& t) { bound = t; });
    field.show();
    // The "a" is dropped as it is typed, leaving "80" with the cursor behind the second digit.
    QTest::keyClicks(&field, QStringLiteral("8a0"));
    EXPECT_EQ(field.text(), "80");
    EXPECT_EQ(bound, "80");
    EXPECT_EQ(field.cursorPosition(), 2);

    // The clipboard text filters down to "123", which goes in between 8 and 0: "8" + "123" + "0"
    // is "81230". The cursor moves from 1 to 1 + 3 = 4, counting only the characters that were
    // kept.
    field.setCursorPosition(1);
    QApplication::clipboard()->setText(QStringLiteral("1 2\t3x"), QClipboard::Clipboard);
    field.paste();
    EXPECT_EQ(field.text(), "81230") << "a paste keeps its allowed characters";
    EXPECT_EQ(field.cursorPosition(), 4);

    // An empty set of allowed characters means no filter, so the blank and the dollar sign stay.
    CustomTextField free({}, {}, [&](const QString& t) { bound = t; });
    QTest::keyClicks(&free, QStringLiteral("a b$"));
    EXPECT_EQ(free.text(), "a b$");
    free.setBoundText(QStringLiteral("changed"));
    EXPECT_EQ(free.text(), "changed");

    std::vector<QString> secret;
    SecureTextField password({}, [&](const QString& t) { secret.push_back(t); });
    // The callback gets the whole text after each key, so three keys give three growing values.
    QTest::keyClicks(&password, QStringLiteral("p$!"));
    EXPECT_EQ(password.echoMode(), QLineEdit::Password);
    EXPECT_EQ(secret, (std::vector<QString>{"p", "p$", "p$!"}));
}

TEST(ProxySheet, PortFieldSettlesAndSaveErrors) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> saved;
    ProxyEditView sheet(std::nullopt, [&](const auto& proxy) { saved.push_back(proxy); });
    sheet.show();
    EXPECT_EQ(sheet.windowTitle(), "Add Proxy");
    EXPECT_EQ(sheet.confirmButton()->text(), "Add");
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());
    EXPECT_FALSE(sheet.usernameField()->isEnabled());

    QTest::keyClicks(sheet.addressField(), QStringLiteral("127.0.0.1"));
    // Digits only, so the filter lets all six through and the upper limit is what changes the text
    // to 65535.
    QApplication::clipboard()->setText(QStringLiteral("999999"), QClipboard::Clipboard);
    sheet.portField()->paste();
    EXPECT_EQ(sheet.portField()->text(), "65535");
    sheet.portField()->clear();
    // The "x" is dropped and the digits add up to 70000, which is over the limit and settles at
    // 65535.
    QTest::keyClicks(sheet.portField(), QStringLiteral("7x0000"));
    EXPECT_EQ(sheet.portField()->text(), "65535");
    // Zero is not corrected in the field. It even enables the confirm button, because that depends
    // on the fields being filled in; the range check at saving is what refuses it.
    sheet.portField()->setText(QStringLiteral("0"));
    EXPECT_TRUE(sheet.confirmButton()->isEnabled());
    QTest::mouseClick(sheet.confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(sheet.portErrorLabel()->isVisible());
    EXPECT_EQ(sheet.portErrorLabel()->text(), "Invalid port number. Port must be between 1 and 65535.");
    // The key lands after the zero, so the field holds "08", which is saved below as port 8. Any
    // change to the text is enough to take the error away.
    QTest::keyClicks(sheet.portField(), QStringLiteral("8"));
    EXPECT_FALSE(sheet.portErrorLabel()->isVisible());

    // Turning authentication on makes the credentials required, so the confirm button goes off
    // again while they are empty.
    sheet.authenticationToggle()->setChecked(true);
    EXPECT_TRUE(sheet.usernameField()->isEnabled());
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());
    // A user name SOCKS5 cannot carry (over 255 bytes): refused, the sheet stays.
    QTest::keyClicks(sheet.usernameField(), QString(256, QLatin1Char('a')));
    QTest::keyClicks(sheet.passwordField(), QStringLiteral("pw "));
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(sheet.credentialsErrorLabel()->isVisible());
    EXPECT_EQ(sheet.credentialsErrorLabel()->text(),
              "The user name is longer than 255 bytes, the most a SOCKS5 proxy accepts.");
    // Leaves exactly 255 characters, one byte each, which is the longest name accepted.
    QTest::keyClick(sheet.usernameField(), Qt::Key_Backspace);
    EXPECT_FALSE(sheet.credentialsErrorLabel()->isVisible());
    // The password's blank is kept as typed.
    QTest::keyClick(&sheet, Qt::Key_Return);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].port, 8);
    EXPECT_EQ(saved[0].authentication,
              (kv::ProxyProfile::ProxyList::Proxy::Authentication{true, std::string(255, 'a'), "pw "}));
    EXPECT_FALSE(sheet.isVisible());
}

TEST(RuleSheet, AnInvalidExistingRuleOpensMarkedWithConfirmDisabled) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies = {makeProxy("P", "127.0.0.1", 1080)};
    auto rule = makeRule("R", "old rule", "Proxy", "P");
    // One bad entry makes the whole list invalid, although the first address is fine. The message
    // names the failing segment, 300, and the entry it belongs to.
    rule.targets = "10.0.0.1; 10.0.0.300";
    // Port 0 is out of range and spoils the list in the same way, in spite of the valid 80.
    rule.ports = "80; 0";
    std::vector<kv::ProxyProfile::RuleList::Rule> saved;
    auto places = ApplicationPickerPlaces{};
    RuleEditorView sheet(
        proxies, rule, [&](const auto& r) { saved.push_back(r); }, places);
    sheet.show();
    EXPECT_EQ(sheet.windowTitle(), "Edit Rule");
    EXPECT_TRUE(sheet.targetsMessage()->isVisible());
    EXPECT_EQ(sheet.targetsMessage()->text(),
              "Invalid IP segment: 300 in 10.0.0.300. Each part must be between 0 and 255.");
    EXPECT_TRUE(sheet.targetsEditor()->styleSheet().contains("red"));
    EXPECT_TRUE(sheet.portsMessage()->isVisible());
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());
    EXPECT_TRUE(sheet.proxyPicker()->isVisible());
    EXPECT_EQ(sheet.proxyPicker()->currentText(), "SOCKS5: 127.0.0.1:1080");
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_TRUE(saved.empty()) << "Return does nothing while the confirm button is disabled";

    // A zone is taken off, as the rule engine does: valid, with the engine's note.
    sheet.targetsEditor()->setPlainText(QStringLiteral("2001:db8::14%eth0"));
    EXPECT_FALSE(sheet.targetsMessage()->isVisible());
    EXPECT_TRUE(sheet.targetsNote()->isVisible());
    EXPECT_EQ(sheet.targetsNote()->text(),
              "The zone of 2001:db8::14%eth0 is dropped: the rule takes 2001:db8::14 on every interface.");
    EXPECT_FALSE(sheet.domainNote()->isVisible());

    // Replaces the address with host names, so the zone note disappears and the domain note takes
    // its place. The notes follow the current text and do not block confirming.
    sheet.targetsEditor()->setPlainText(QStringLiteral("example.com; my-host"));
    EXPECT_FALSE(sheet.targetsMessage()->isVisible());
    EXPECT_FALSE(sheet.targetsNote()->isVisible());
    EXPECT_TRUE(sheet.domainNote()->isVisible());
    // Ports are optional: an empty field is valid, and both errors must be gone before the confirm
    // button comes on.
    sheet.portsField()->setText(QString());
    EXPECT_FALSE(sheet.portsMessage()->isVisible());
    EXPECT_TRUE(sheet.confirmButton()->isEnabled());
    QTest::mouseClick(sheet.confirmButton(), Qt::LeftButton);
    ASSERT_EQ(saved.size(), 1u);
    // The edited rule keeps its id, so a receiver can tell which existing rule it replaces.
    EXPECT_EQ(saved[0].id, "R");
    EXPECT_EQ(saved[0].targets, "example.com; my-host");
    EXPECT_FALSE(saved[0].ports) << "an emptied field is stored as no value";
}

TEST(RuleSheet, ActionPickersAndPickedApplications) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> none;
    std::vector<kv::ProxyProfile::RuleList::Rule> saved;
    auto places = ApplicationPickerPlaces{};
    RuleEditorView sheet(
        none, std::nullopt, [&](const auto& r) { saved.push_back(r); }, places);
    sheet.show();
    EXPECT_EQ(sheet.confirmButton()->text(), "Add");
    EXPECT_FALSE(sheet.proxyPicker()->isVisible());
    // A name alone completes a new rule as long as its action needs no proxy.
    QTest::keyClicks(sheet.nameField(), QStringLiteral("r"));
    EXPECT_TRUE(sheet.confirmButton()->isEnabled());
    sheet.actionPicker()->setCurrentIndex(2);
    // QComboBox emits activated only for a choice made by the user, not from setCurrentIndex, so
    // the signal is sent by hand to stand for the click.
    emit sheet.actionPicker()->activated(2);
    EXPECT_TRUE(sheet.proxyPicker()->isVisible());
    EXPECT_FALSE(sheet.proxyPicker()->isEnabled()) << "no proxies to pick";
    // This action needs a proxy and the list is empty, so the rule cannot be completed even though
    // it has a name.
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());

    // A picked .desktop file adds the executable's name it resolves to; nothing runs.
    QTemporaryDir dir;
    const auto root = std::filesystem::path(dir.path().toStdString());
    {
        std::ofstream(root / "tool") << "#!/bin/sh\n";
        // The desktop entry below refers to this file, which gets its execute permission first.
        std::filesystem::permissions(root / "tool", std::filesystem::perms::owner_all);
        // The Exec value is a quoted full path followed by the field code %U. Resolving it drops
        // the quotes, the directory and the code, which leaves "tool".
        std::ofstream(root / "tool.desktop") << "[Desktop Entry]\nExec=\"" << (root / "tool").string() << "\" %U\n";
    }
    // Hands over the path directly, as if it had been chosen, so no file dialog opens.
    sheet.applyPickedFiles({QString::fromStdString((root / "tool.desktop").string())});
    EXPECT_EQ(sheet.applicationsEditor()->toPlainText(), "tool");
    EXPECT_EQ(sheet.model().editableRule().applications, "tool");

    // Under the applications: what naming a host costs them, shown once the rule names one.
    EXPECT_FALSE(sheet.applicationsNote()->isVisible());
    sheet.targetsEditor()->setPlainText(QStringLiteral("ads.test"));
    EXPECT_TRUE(sheet.applicationsNote()->isVisible());
    EXPECT_EQ(sheet.applicationsNote()->text(), sheet.model().applicationsNote());
    // The note needs both a host among the targets and at least one application; removing the
    // applications hides it while the host remains.
    sheet.applicationsEditor()->setPlainText(QString());
    EXPECT_FALSE(sheet.applicationsNote()->isVisible());
}

TEST(RuleSheet, HelpAlertsAndTheErrorAlert) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> none;
    auto places = ApplicationPickerPlaces{};
    // The save callback may be left empty here because no step confirms the sheet.
    RuleEditorView sheet(none, std::nullopt, {}, places);
    sheet.show();
    // The help topic is chosen by the title passed in, so this string has to match the one the
    // sheet knows.
    sheet.showHelp(QStringLiteral("Target Ports"));
    ASSERT_TRUE(sheet.helpAlert());
    EXPECT_EQ(sheet.helpAlert()->text(), "支持的目标端口格式");
    EXPECT_TRUE(sheet.helpAlert()->informativeText().endsWith("- 1080, 1081: 常见SOCKS5代理端口"));
    EXPECT_EQ(sheet.helpAlert()->buttons().front()->text(), "了解了");
    sheet.helpAlert()->buttons().front()->click();
    EXPECT_TRUE(RuleEditorView::applicationsHelpText().endsWith(
        "提示：使用\"Click me to choose applications\"按钮选择系统应用。"));
    EXPECT_TRUE(
        RuleEditorView::targetHostsHelpText().contains("5. 域名格式\n   示例: example.com; *.example.org\n   说明"));
}

TEST(Pasteboard, UsesTheClipboardSelectionOnly) {
    auto* clipboard = QApplication::clipboard();
    // The selection is a second clipboard that not every platform has. It is filled beforehand so
    // that an unwanted write to it would be noticed.
    if (clipboard->supportsSelection()) clipboard->setText(QStringLiteral("primary"), QClipboard::Selection);
    clipboardPasteboard()("curl --socks5 \"h:1\" 127.0.0.1");
    EXPECT_EQ(clipboard->text(QClipboard::Clipboard), "curl --socks5 \"h:1\" 127.0.0.1");
    if (clipboard->supportsSelection()) {
        EXPECT_EQ(clipboard->text(QClipboard::Selection), "primary");
    }
}

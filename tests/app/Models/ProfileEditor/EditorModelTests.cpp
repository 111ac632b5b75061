/*
 * Checks the two forms that edit one proxy or one rule of a profile. Each model works on an
 * editable copy: setters change the copy and what the form shows, and saving gives back the
 * finished value or a refusal. ProxyEditorModel returns an empty optional and keeps its messages
 * in portError, addressError and credentialsError, while saveRule returns either the rule or the
 * message itself. Whether the form may be confirmed and whether it can be saved are separate
 * questions, so some values pass the first check and are refused by the second. The lists of an
 * existing rule are checked once appeared() is called.
 */
#include "app/Models/ProfileEditor/ProxyEditorModel.hpp"
#include "app/Models/ProfileEditor/RuleEditorModel.hpp"

#include "support/ProfileEditorFakes.hpp"
#include "platform/base/UUID.hpp"

#include <gtest/gtest.h>

using namespace kv::app;
using kv::testing::makeProxy;
using kv::testing::makeRule;

namespace {

// Parses the id and writes it out again. Text that does not parse gives false, and so does an id
// whose letter case or layout differs from what uuidString() writes.
bool isUpperCaseUUID(const std::string& id) {
    auto parsed = kv::UUID::fromString(id);
    return parsed && parsed->uuidString() == id;
}

// The constructor std::string(n, c) repeats a single char only. This repeats a piece of several
// bytes, such as a two-byte UTF-8 letter.
std::string repeatedPiece(const char* piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(ProxyEditor, AddingANewProxy) {
    // No existing proxy means that a new one is added: the titles change, and the model supplies
    // the id, the type and the empty options itself.
    ProxyEditorModel model(std::nullopt);
    EXPECT_EQ(model.title(), "Add Proxy");
    EXPECT_EQ(model.confirmTitle(), "Add");
    EXPECT_EQ(model.port(), "");
    EXPECT_FALSE(model.authenticationEnabled());
    // The address and the port are both required, so the confirm stays off until the second of
    // them is filled in.
    EXPECT_FALSE(model.canConfirm());
    model.setAddress("10.0.0.2");
    EXPECT_FALSE(model.canConfirm());
    // The letter is dropped as the text is set: "1a080" becomes "1080".
    model.setPort("1a080");
    EXPECT_EQ(model.port(), "1080");
    EXPECT_TRUE(model.canConfirm());
    auto saved = model.saveProxy();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(isUpperCaseUUID(saved->id));
    EXPECT_EQ(saved->type, "SOCKS5");
    EXPECT_EQ(saved->options, "");
    EXPECT_EQ(saved->port, 1080);
    EXPECT_FALSE(saved->authentication);
    EXPECT_FALSE(saved->disabled);
}

TEST(ProxyEditor, PortErrorsAndAuthentication) {
    auto existing = makeProxy("ID", "h", 0, "HTTP");
    existing.options = "opt";
    existing.disabled = true;
    ProxyEditorModel model(existing);
    EXPECT_EQ(model.title(), "Edit Proxy");
    EXPECT_EQ(model.port(), "") << "port 0 shows an empty field";
    model.setPort("00000");
    // The confirm only needs some text in the port field. That five zeros are out of range comes
    // out in saveProxy, which then sets portError.
    EXPECT_TRUE(model.canConfirm());
    EXPECT_FALSE(model.saveProxy());
    EXPECT_EQ(model.portError(), "Invalid port number. Port must be between 1 and 65535.");
    // A number that is too large is capped in the field at once, and the edit also clears the
    // message left by the failed save.
    model.setPort("999999");
    EXPECT_EQ(model.port(), "65535");
    EXPECT_FALSE(model.portError());

    model.setUsername("dropped");  // no authentication yet
    EXPECT_FALSE(model.editableProxy().authentication);
    // Switching on creates the credentials, both empty. Until then there is nothing to hold a user
    // name, which is why the one set above was lost.
    model.setAuthenticationEnabled(true);
    EXPECT_EQ(model.editableProxy().authentication, (kv::ProxyProfile::ProxyList::Proxy::Authentication{true, "", ""}));
    // Switched-on authentication needs its credentials filled in before the form can be confirmed.
    EXPECT_FALSE(model.canConfirm());
    model.setUsername("u");
    model.setPassword("p");
    EXPECT_TRUE(model.canConfirm());
    // Switching off only clears the flag. The credentials stay and can still be edited, so the
    // saved proxy holds "u" and the emptied password.
    model.setAuthenticationEnabled(false);
    model.setPassword("");
    EXPECT_TRUE(model.canConfirm()) << "credentials of switched-off authentication are not looked at";
    auto saved = model.saveProxy();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->authentication, (kv::ProxyProfile::ProxyList::Proxy::Authentication{false, "u", ""}));
    // Type, options, disabled and id were not touched by the form and must come through the save
    // unchanged.
    EXPECT_EQ(saved->type, "HTTP");
    EXPECT_EQ(saved->options, "opt");
    EXPECT_EQ(saved->disabled, true);
    EXPECT_EQ(saved->address, "h");
    EXPECT_EQ(saved->id, "ID");
}

// An address with blanks at either end, and a SOCKS5 credential too long to send, are
// refused with a message, never changed, and the sheet keeps what was typed; credentials
// with blanks are kept exactly as typed (a profile keeps them).
TEST(ProxyEditor, RefusedValuesAndCredentialsKeptAsTyped) {
    auto existing = makeProxy("ID", "proxy.test", 1080);
    existing.authentication = {true, "user", "pass"};
    struct Case {
        const char* name;
        std::string address, username, password;
        std::optional<std::string> addressError, credentialsError;
    };
    // The second address ends in U+3000, a full-width space, so blanks are not limited to ASCII.
    // The limit for credentials counts bytes and not letters: 128 letters of two bytes are 256
    // bytes, one too many.
    const Case cases[] = {
        {"address of blanks", "  ", "user", "pass", "The address cannot begin or end with a blank.", {}},
        {"address", "proxy.test\u3000", "user", "pass", "The address cannot begin or end with a blank.", {}},
        // A SOCKS5 credential has a one-byte length: a longer one could never be sent.
        {"SOCKS5 user name over 255 bytes",
         "proxy.test",
         std::string(256, 'u'),
         "pass",
         {},
         "The user name is longer than 255 bytes, the most a SOCKS5 proxy accepts."},
        {"SOCKS5 password over 255 bytes (128 two-byte letters)",
         "proxy.test",
         "user",
         repeatedPiece("\u00e9", 128),
         {},
         "The password is longer than 255 bytes, the most a SOCKS5 proxy accepts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so that a message left by one refusal cannot pass for that of
        // the next.
        ProxyEditorModel model(existing);
        model.setAddress(c.address);
        model.setUsername(c.username);
        model.setPassword(c.password);
        // The confirm stays on although the save is refused: these checks run only in saveProxy,
        // where they can give a message.
        EXPECT_TRUE(model.canConfirm());
        EXPECT_FALSE(model.saveProxy());
        EXPECT_EQ(model.addressError(), c.addressError);
        EXPECT_EQ(model.credentialsError(), c.credentialsError);
        EXPECT_EQ(model.password(), c.password) << "nothing is changed";
    }

    // 255 bytes fit; switched-off credentials are never sent.
    for (bool enabled : {true, false}) {
        ProxyEditorModel longest(existing);
        longest.setUsername(std::string(255, 'u'));
        // Switched on, 255 bytes is the longest that passes. Switched off, even 300 bytes must
        // pass, because the length is not checked then.
        longest.setPassword(std::string(enabled ? 255 : 300, 'p'));
        longest.setAuthenticationEnabled(enabled);
        EXPECT_TRUE(longest.saveProxy()) << enabled;
    }

    ProxyEditorModel model(existing);
    model.setUsername(std::string(256, 'u'));
    // This failed save puts the message in place; without it the check after the next edit would
    // prove nothing.
    EXPECT_FALSE(model.saveProxy());
    model.setUsername("\tuser ");
    EXPECT_FALSE(model.credentialsError()) << "editing clears the message";
    model.setPassword("  pass word  ");
    auto saved = model.saveProxy();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->authentication, (ProxyEditorModel::Proxy::Authentication{true, "\tuser ", "  pass word  "}));
}

TEST(ProxyEditor, PasswordNeverLogged) {
    // The capture has to start before the model is built, because the line "edit proxy" is written
    // while the model is being made.
    kv::testing::CapturedLog log{kv::app::appLog()};
    auto existing = makeProxy("ID", "h", 1);
    existing.authentication = {true, "user", "pa55-word"};
    ProxyEditorModel model(existing);
    EXPECT_TRUE(log.has("edit proxy: Proxy("));
    EXPECT_TRUE(log.has("username: \"user\""));
    // The user name may appear in the log, as checked above, but the password must not.
    EXPECT_FALSE(log.has("pa55-word"));
}

TEST(RuleEditor, NewRuleAndFormValidity) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies;
    RuleEditorModel model(proxies, std::nullopt);
    model.appeared();
    EXPECT_EQ(model.title(), "Add Rule");
    const auto& rule = model.editableRule();
    EXPECT_TRUE(isUpperCaseUUID(rule.id));
    EXPECT_TRUE(rule.enabled);
    EXPECT_FALSE(rule.applications || rule.targets || rule.ports);
    EXPECT_EQ(rule.action, (kv::ProxyProfile::RuleList::Rule::Action{"Direct", ""}));
    EXPECT_FALSE(model.isFormValid());
    // saveRule returns a variant. std::get throws when it holds the other alternative, so a rule
    // saved by mistake fails the test here.
    EXPECT_EQ(std::get<std::string>(model.saveRule()), "Rule name cannot be empty");

    model.setName("  ");
    EXPECT_TRUE(model.isFormValid()) << "a name of blanks counts";
    EXPECT_EQ(std::get<std::string>(model.saveRule()), "Rule name cannot begin or end with a blank")
        << "a profile would read it back trimmed";
    model.setName(" web");
    EXPECT_EQ(std::get<std::string>(model.saveRule()), "Rule name cannot begin or end with a blank");
    model.setName("web rule");
    model.setTargets(" example.com; 10.0.0.1  ");
    EXPECT_EQ(std::get<kv::ProxyProfile::RuleList::Rule>(model.saveRule()).targets, "example.com; 10.0.0.1")
        << "blanks around a list carry nothing and are dropped";
    model.setTargets("");
    model.setActionType("Proxy");
    // The action Proxy needs a value that names the proxy; Direct and Block do without one.
    EXPECT_FALSE(model.isFormValid());
    EXPECT_EQ(std::get<std::string>(model.saveRule()), "Please select a proxy");
    model.setActionValue("P");
    // The type and the value are set separately, so changing to Block leaves "P" in the value, and
    // the rule is saved with it.
    model.setActionType("Block");
    EXPECT_EQ(std::get<kv::ProxyProfile::RuleList::Rule>(model.saveRule()).action.value, "P");

    model.setTargets("example.com");
    EXPECT_TRUE(model.containsDomains());
    // 300 is beyond the 255 an address byte can hold. The entry makes the list invalid and is not
    // taken for a host name instead.
    model.setTargets("10.0.0.1; 10.0.0.300");
    EXPECT_FALSE(model.containsDomains());
    EXPECT_FALSE(model.targetsValidation().isValid);
    EXPECT_FALSE(model.isFormValid());
    // Saving repeats the message already shown at the field, so the two texts cannot differ.
    EXPECT_EQ(std::get<std::string>(model.saveRule()), model.targetsValidation().message);
    model.setTargets("");
    EXPECT_FALSE(model.editableRule().targets) << "an emptied list is stored as no value";
    EXPECT_TRUE(model.isFormValid());

    // A range must begin below its end, so one that covers a single port is refused. The port
    // alone, as in "80", is the accepted form.
    model.setPorts("80;8000-8000");
    EXPECT_FALSE(model.portsValidation().isValid);
    EXPECT_EQ(std::get<std::string>(model.saveRule()), "端口范围 '8000-8000' 无效：起始端口必须小于结束端口。");
    model.setPorts("80");
    EXPECT_TRUE(model.isFormValid());
}

// A rule that names applications and hosts says what it costs those applications, on the
// rule's ports or on every port (blank ports are none).
TEST(RuleEditor, ApplicationsAndHostsTogetherBringTheCostNote) {
    struct Case {
        const char* applications;
        const char* targets;
        const char* ports;
        const char* note;  // how the note starts; nullptr: none
    };
    // The note needs at least one named application and at least one host name. An address alone
    // brings none, " ; " names no application, and "*" among the applications also takes the note
    // away. The ports only choose between its two openings: the listed ports, or every port except
    // 53.
    const Case cases[] = {
        {"chromium; curl", "ads.test", "", "这些应用在所有端口（53 除外）上的每个连接都会经过网络扩展"},
        {"chromium", "10.0.0.1; *.ads.test", "80; 443", "这些应用在所列端口上的每个连接都会经过网络扩展"},
        // Blank ports list no port: every port, as a profile reads them.
        {"chromium", "ads.test", "  \t ", "这些应用在所有端口（53 除外）上的每个连接都会经过网络扩展"},
        {"chromium", "10.0.0.1", "", nullptr},
        {"", "ads.test", "", nullptr},
        {" ; ", "ads.test", "", nullptr},
        {"curl; *", "ads.test", "", nullptr},
    };
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies;
    RuleEditorModel model(proxies, std::nullopt);
    model.appeared();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.applications << " / " << c.targets << " / " << c.ports);
        // One model serves all the cases, so each case sets all three fields; a field left out
        // would keep the value of the case before.
        model.setApplications(c.applications);
        model.setTargets(c.targets);
        model.setPorts(c.ports);
        const auto note = model.applicationsNote().toStdString();
        if (!c.note) {
            EXPECT_EQ(note, "");
            continue;
        }
        EXPECT_TRUE(note.starts_with(c.note)) << note;
        // Whatever its opening, the note must state three costs: the figure of 300 milliseconds,
        // TCP keep-alives that reach the network extension but not the server, and a reset after
        // at most 5 seconds when no address can be reached.
        EXPECT_NE(note.find("300 毫秒"), std::string::npos) << note;
        EXPECT_NE(note.find("TCP 保活只到达网络扩展，不到达服务器"), std::string::npos) << note;
        EXPECT_NE(note.find("所有地址都连不上的连接最多 5 秒后被重置"), std::string::npos) << note;
    }
}

TEST(RuleEditor, AnInvalidExistingRuleOpensMarked) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies;
    // The proxy id matches nothing in the empty proxy list, as after the proxy was deleted.
    auto existing = makeRule("R", "old", "Proxy", "deleted-proxy");
    existing.targets = "10.0.0.0/8; bad_host";
    existing.ports = "0";
    RuleEditorModel model(proxies, existing);
    EXPECT_TRUE(model.targetsValidation().isValid) << "checks run when the sheet appears";
    model.appeared();
    EXPECT_FALSE(model.targetsValidation().isValid);
    EXPECT_FALSE(model.portsValidation().isValid);
    EXPECT_FALSE(model.isFormValid());
    // Each setter checks its own list again, so correcting both fields is enough and appeared()
    // need not run a second time.
    model.setTargets("10.0.0.0/8");
    model.setPorts("443");
    EXPECT_TRUE(model.isFormValid()) << "a proxy id that names no proxy does not block the confirm";
    EXPECT_EQ(std::get<kv::ProxyProfile::RuleList::Rule>(model.saveRule()).id, "R");
}

TEST(RuleEditor, PickedApplicationsMerge) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies;
    auto existing = makeRule("R", "r");
    existing.applications = "Safari;; Mail";
    RuleEditorModel model(proxies, existing);
    model.addPickedApplications({"Google Chrome", "Safari"});
    // This is the same merge as mergePickedApplications: the empty piece and the second Safari go,
    // and the browser brings its helper.
    EXPECT_EQ(model.editableRule().applications, "Safari; Mail; Google Chrome; Google Chrome Helper");
    model.setApplications("");
    // Merging nothing into an emptied list must leave no value, not an empty string.
    model.addPickedApplications({});
    EXPECT_FALSE(model.editableRule().applications);
}

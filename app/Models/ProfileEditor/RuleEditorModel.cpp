/*
 * Keeps a private copy of one rule while a sheet edits it, then yields either the rule to store or
 * an error text. Setters change the copy and emit changed(); those for targets and ports first
 * refresh cached check results, which isFormValid() and applicationsNote() read. The caches start
 * at their defaults, so appeared() has to run once before the faults of an existing rule show.
 * saveRule() does not lean on the caches: it checks the copy again and returns a tidied duplicate.
 */
#include "app/Models/ProfileEditor/RuleEditorModel.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/ProfileEditor/ApplicationPicking.hpp"
#include "app/Models/ProfileEditor/EditorDescriptions.hpp"
#include "public/ProxyProfile/ProfileText.hpp"
#include "platform/base/UUID.hpp"

#include <algorithm>

namespace kv::app {

namespace {

ProxyProfile::RuleList::Rule newRule() {
    ProxyProfile::RuleList::Rule rule;
    rule.id = kv::UUID::random().uuidString();
    rule.enabled = true;
    rule.action.type = "Direct";
    return rule;
}

// Empty text becomes no value, so a cleared field equals one never filled in; the rule table shows
// "Any" only for a missing value, not for an empty string.
std::optional<std::string> storedList(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// A ';'-list as saved: its items are read trimmed, so blanks around the whole text carry
// nothing, and a profile would drop them on reading anyway.
std::optional<std::string> savedList(const std::optional<std::string>& text) {
    // " a.com; b.com " is saved as "a.com; b.com": only the outer ends are trimmed. A text of
    // blanks alone ends up as no value.
    if (!text) return std::nullopt;
    return storedList(std::string(kv::profiletext::trimWhitespace(*text)));
}

}  // namespace

// The proxy list is held by reference, so later changes to it are seen here, while the rule is
// copied. Whether a rule was passed is recorded at this point because rule_ is filled in either
// case.
RuleEditorModel::RuleEditorModel(const std::vector<Proxy>& proxies, const std::optional<Rule>& selectedRule,
                                 QObject* parent)
    : QObject(parent),
      proxies_(proxies),
      isEditing_(selectedRule.has_value()),
      rule_(selectedRule.value_or(newRule())) {
    KV_LOG_FN(appLog(), kv::log::Level::debug, "init(settingProxies:selectedRule:onSave:)",
              "edit rule: " + describe(selectedRule));
}

QString RuleEditorModel::title() const { return isEditing_ ? QStringLiteral("Edit Rule") : QStringLiteral("Add Rule"); }

QString RuleEditorModel::confirmTitle() const { return isEditing_ ? QStringLiteral("Update") : QStringLiteral("Add"); }

ValidationResult RuleEditorModel::validateTargets() const { return ruleinput::validateTargets(rule_.targets); }

ValidationResult RuleEditorModel::validatePorts() const { return ruleinput::validatePorts(rule_.ports); }

// All three cached results are set before the one changed(), so a listener reads them as a
// matching set.
void RuleEditorModel::appeared() {
    targetsValidation_ = validateTargets();
    portsValidation_ = validatePorts();
    containsDomains_ = ruleinput::containsDomainTargets(rule_.targets.value_or(std::string()));
    emit changed();
}

// Relies on the cached containsDomains_, so it follows the last appeared() or setTargets().
// Applications "A; ;B" leave two names and give a note, while "A;*" gives none.
QString RuleEditorModel::applicationsNote() const {
    if (!containsDomains_ || !rule_.applications) return {};
    auto applications = kv::profiletext::splitTrimmed(*rule_.applications, ';');
    std::erase_if(applications, [](std::string_view application) { return application.empty(); });
    // "*" names every application: the kernel cannot tell them apart, so addresses decide.
    if (applications.empty() || std::find(applications.begin(), applications.end(), "*") != applications.end())
        return {};
    // A ports text of blanks alone is saved as no value, so it already gets the wording for all
    // ports here.
    const bool ports = rule_.ports && !kv::profiletext::trimWhitespace(*rule_.ports).empty();
    return (ports ? QStringLiteral("这些应用在所列端口上") : QStringLiteral("这些应用在所有端口（53 除外）上")) +
           QStringLiteral(
               "的每个连接都会经过网络扩展：服务器先发数据的协议最多等待 300 毫秒，"
               "应用的 TCP 保活只到达网络扩展，不到达服务器；"
               "所有地址都连不上的连接最多 5 秒后被重置。");
}

void RuleEditorModel::setName(const std::string& name) {
    rule_.name = name;
    emit changed();
}

void RuleEditorModel::setEnabled(bool enabled) {
    rule_.enabled = enabled;
    emit changed();
}

void RuleEditorModel::setApplications(const std::string& text) {
    rule_.applications = storedList(text);
    emit changed();
}

// The checks run before changed() because listeners answer that signal by reading the cached
// results.
void RuleEditorModel::setTargets(const std::string& text) {
    rule_.targets = storedList(text);
    targetsValidation_ = validateTargets();
    containsDomains_ = ruleinput::containsDomainTargets(rule_.targets.value_or(std::string()));
    emit changed();
}

void RuleEditorModel::setPorts(const std::string& text) {
    rule_.ports = storedList(text);
    portsValidation_ = validatePorts();
    emit changed();
}

// The action value stays as it is, so a proxy picked earlier survives a switch to "Direct" and
// back.
void RuleEditorModel::setActionType(const std::string& type) {
    rule_.action.type = type;
    emit changed();
}

void RuleEditorModel::setActionValue(const std::string& value) {
    rule_.action.value = value;
    emit changed();
}

void RuleEditorModel::addPickedApplications(const std::vector<std::string>& names) {
    rule_.applications = mergePickedApplications(rule_.applications, names);
    emit changed();
}

// Uses the cached results, which makes it cheap enough to call on each change. It does not look at
// blanks around the name; saveRule() does, so true here is no promise that saving succeeds.
bool RuleEditorModel::isFormValid() const {
    return !rule_.name.empty() && !(rule_.action.type == "Proxy" && rule_.action.value.empty()) &&
           targetsValidation_.isValid && portsValidation_.isValid;
}

// The order of the checks decides which single message the user sees when several things are
// wrong.
std::variant<RuleEditorModel::Rule, std::string> RuleEditorModel::saveRule() const {
    if (rule_.name.empty()) return std::string("Rule name cannot be empty");
    if (rule_.action.type == "Proxy" && rule_.action.value.empty()) return std::string("Please select a proxy");
    if (auto targets = validateTargets(); !targets.isValid) return targets.message;
    if (auto ports = validatePorts(); !ports.isValid) return ports.message;
    // Blanks at either end of a name are a slip: refused rather than kept or changed.
    if (kv::profiletext::trimWhitespace(rule_.name).size() != rule_.name.size())
        return std::string("Rule name cannot begin or end with a blank");
    // Trimming is done on a duplicate, so the text in the open editor stays as typed.
    Rule rule = rule_;
    rule.applications = savedList(rule.applications);
    rule.targets = savedList(rule.targets);
    rule.ports = savedList(rule.ports);
    return rule;
}

}  // namespace kv::app

#include "moc_RuleEditorModel.cpp"

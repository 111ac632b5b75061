#pragma once
// State of the rule editor sheet: a copy of one rule, the live results of the target
// and port checks, and the save checks. Nothing reaches the list until saveRule()
// succeeds.

#ifndef Q_MOC_RUN
#include "app/Models/ProfileEditor/RuleInputValidation.hpp"
#include "public/ProxyProfile/ProxyProfile.hpp"
#endif

#include <QObject>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kv::app {

class RuleEditorModel : public QObject {
    Q_OBJECT
public:
    using Rule = ProxyProfile::RuleList::Rule;
    using Proxy = ProxyProfile::ProxyList::Proxy;

    /// `proxies` is the window's working list (read only) and outlives the model. No
    /// rule: a new enabled Direct rule with a fresh upper-case UUID as id.
    RuleEditorModel(const std::vector<Proxy>& proxies, const std::optional<Rule>& selectedRule,
                    QObject* parent = nullptr);

    QString title() const;
    QString confirmTitle() const;
    const Rule& editableRule() const { return rule_; }
    const std::vector<Proxy>& proxies() const { return proxies_; }

    const ValidationResult& targetsValidation() const { return targetsValidation_; }
    const ValidationResult& portsValidation() const { return portsValidation_; }
    bool containsDomains() const { return containsDomains_; }
    /// What naming hosts costs the rule's applications (every connection of theirs on the
    /// rule's ports goes through the extension); empty where the rule names no application or
    /// no host, or names every application ("*").
    QString applicationsNote() const;

    ValidationResult validateTargets() const;
    ValidationResult validatePorts() const;

    /// The sheet appeared: every check runs on the rule as it is.
    void appeared();

    void setName(const std::string& name);
    void setEnabled(bool enabled);
    /// An empty text stores no value; the list fields below re-run their checks.
    void setApplications(const std::string& text);
    void setTargets(const std::string& text);
    void setPorts(const std::string& text);
    void setActionType(const std::string& type);
    void setActionValue(const std::string& value);
    /// Adds picked application names (with browser helpers) to the applications.
    void addPickedApplications(const std::vector<std::string>& names);

    bool isFormValid() const;
    /// The rule to hand to the table, or the message of the error alert.
    std::variant<Rule, std::string> saveRule() const;

signals:
    void changed();

private:
    const std::vector<Proxy>& proxies_;
    bool isEditing_;
    Rule rule_;
    ValidationResult targetsValidation_;
    ValidationResult portsValidation_;
    bool containsDomains_ = false;
};

}  // namespace kv::app

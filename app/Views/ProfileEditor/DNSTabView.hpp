#pragma once
// Editor of a profile's DNS settings: resolution through the proxy, the mode, a
// summary of the DNS paths the extension handles, and the exclusion list.

#ifndef Q_MOC_RUN
#include "public/ProxyProfile/ProxyProfile.hpp"
#endif

#include <QWidget>

#include <functional>
#include <map>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kv::app {

enum class DNSCapabilityStatus { supported, inactive, unsupported };

struct DNSCapability {
    QString title;
    QString detail;
    DNSCapabilityStatus status;
};

/// The four capability entries for the settings as they stand.
std::vector<DNSCapability> dnsCapabilities(const ProxyProfile::DNSSettings& settings);
QString helpText(DNSCapabilityStatus status);

class DNSTabView final : public QWidget {
    Q_OBJECT
public:
    using Settings = ProxyProfile::DNSSettings;
    using ModeDescriptions = std::map<Settings::Mode, QString>;

    /// The one-line descriptions of the two modes this application shows.
    static ModeDescriptions defaultModeDescriptions();

    /// Every control writes through `onChange` at once.
    DNSTabView(const Settings& settings, ModeDescriptions modeDescriptions,
               std::function<void(const Settings&)> onChange, QWidget* parent = nullptr);

    const Settings& settings() const { return settings_; }

    QCheckBox* enabledToggle() const { return enabled_; }
    QPushButton* modeButton(Settings::Mode mode) const;
    QLabel* modeDescription() const { return description_; }
    QCheckBox* allowListToggle() const { return allowList_; }
    QLabel* allowListCaption() const { return allowListCaption_; }
    QPlainTextEdit* exclusionEditor() const { return exclusions_; }
    /// The capability rows' status texts as shown (their tooltips), in order.
    QStringList capabilityHelpTexts() const;

private:
    void change(const std::function<void(Settings&)>& edit);
    void refresh();
    void rebuildPanel();

    Settings settings_;
    ModeDescriptions modeDescriptions_;
    std::function<void(const Settings&)> onChange_;
    QCheckBox* enabled_;
    QPushButton* local_;
    QPushButton* remote_;
    QLabel* description_;
    QWidget* panel_;
    QCheckBox* allowList_;
    QLabel* allowListCaption_;
    QPlainTextEdit* exclusions_;
};

}  // namespace kv::app

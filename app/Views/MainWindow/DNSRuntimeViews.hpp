/*
 * Declares the widgets of a DNS runtime panel. The panel holds a reference to the event manager,
 * while its parts receive plain values: event rows and chips through their constructors, the
 * health and result views through setSnapshot() or set(). User input travels the other way, as a
 * signal without arguments whose receiver reads the input widgets. Many getters return a child
 * widget or its current text, so they report what the widgets hold and not a separate copy of the
 * model.
 */
#pragma once
// The remote DNS diagnostics panel and its parts: the health line, the self-check and
// route diagnostic results with their shared header, the route diagnostic input, the
// chips and the timeline rows. Everything shown comes from the DNS runtime event
// store; the panel keeps only what the user types for the route diagnostic.

#ifndef Q_MOC_RUN
#include "app/Models/DNSRuntimeEventManager.hpp"
#include "public/DNSRuntimeHealth.hpp"
#endif

#include "app/Views/ElidedLabel.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

namespace kv::app::views {

/// A dot, or a capsule with the repeat count, in the kind's colour.
class EventMarker final : public QWidget {
    Q_OBJECT
public:
    EventMarker(const QString& colourName, const QString& badge, QWidget* parent = nullptr);
    QString badge() const { return badge_; }
    QString colourName() const { return colour_; }
    // The new name only reaches the screen at the next paint, so update() has to follow the
    // assignment; without it the old colour would stay until something else caused a repaint. The
    // badge has no such setter and is given at construction.
    void setColourName(const QString& colour) {
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString colour_;
    QString badge_;
};

// Takes its item at construction and has no setter, so showing a changed item means building a new
// row.
class DNSRuntimeEventRow final : public QWidget {
    Q_OBJECT
public:
    explicit DNSRuntimeEventRow(const kv::DNSRuntimeTimelineItem& item, QWidget* parent = nullptr);
    EventMarker* marker() const { return marker_; }
    QString kindText() const { return kind_->text(); }
    QString titleText() const { return title_->text(); }
    QString metadataText() const { return metadata_->text(); }
    QString detailText() const { return detail_->text(); }

private:
    EventMarker* marker_;
    QLabel* kind_;
    ElidedLabel* title_;
    ElidedLabel* metadata_;
    ElidedLabel* detail_;
};

// Unlike an event row, this view lives on and is given new values through setSnapshot().
class DNSRuntimeHealthView final : public QWidget {
    Q_OBJECT
public:
    explicit DNSRuntimeHealthView(QWidget* parent = nullptr);
    void setSnapshot(const kv::DNSRuntimeHealthSnapshot& snapshot);
    QString statusName() const { return name_->text(); }
    QString colourName() const { return colour_; }
    QString summaryText() const { return summary_->text(); }
    QString detailText() const { return detail_->text(); }
    QString nextStepText() const { return nextStep_->text(); }

private:
    // The only child pointer here with a default value. The labels below are indeterminate until
    // the constructor assigns them, so no getter may run before that.
    EventMarker* dot_ = nullptr;
    QLabel* name_;
    ElidedLabel* summary_;
    ElidedLabel* detail_;
    ElidedLabel* nextStep_;
    QString colour_;
};

/// The one-line header of a diagnostic result: symbol, title, detail and time.
class DNSRuntimeDiagnosticHeader final : public QWidget {
    Q_OBJECT
public:
    DNSRuntimeDiagnosticHeader(const QString& symbol, QWidget* parent = nullptr);
    // The symbol is not a parameter here: it is given once to the constructor, while title,
    // detail, colour and time can change with each result.
    void set(const QString& title, const QString& detail, const QString& colourName, std::optional<kv::Date> time);
    QString title() const { return title_->text(); }
    QString detail() const { return detail_->text(); }
    QString colourName() const { return colour_; }
    /// "" without a result.
    QString timeText() const { return time_->isVisibleTo(this) ? time_->text() : QString(); }

private:
    QLabel* icon_;
    QLabel* title_;
    ElidedLabel* detail_;
    // timeText() asks isVisibleTo(this), which follows this label's own hidden flag even while the
    // window is not on screen. To report no time the label must be hidden; clearing or keeping its
    // text does not matter then.
    QLabel* time_;
    QString symbol_;
    QString colour_;
};

class DNSRuntimeSelfCheckView final : public QWidget {
    Q_OBJECT
public:
    explicit DNSRuntimeSelfCheckView(QWidget* parent = nullptr);
    // The two optionals are independent: the types allow neither, either one or both to be filled,
    // so callers and the implementation must agree on all four cases.
    void set(const std::optional<kv::DNSForwarderSelfCheckResult>& result, const std::optional<std::string>& error);
    DNSRuntimeDiagnosticHeader* header() const { return header_; }

private:
    DNSRuntimeDiagnosticHeader* header_;
};

class DNSRuntimeDiagnosticChip final : public QFrame {
    Q_OBJECT
public:
    DNSRuntimeDiagnosticChip(const QString& label, const QString& value, QWidget* parent = nullptr);
    QString label() const { return label_; }
    QString value() const { return value_->text(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Kept as a string because the chip has no child label for it; the value has its own label and
    // is read back from there.
    QString label_;
    ElidedLabel* value_;
};

class DNSRuntimeRouteDiagnosticView final : public QWidget {
    Q_OBJECT
public:
    explicit DNSRuntimeRouteDiagnosticView(QWidget* parent = nullptr);
    void set(const std::optional<kv::RemoteDNSRouteDiagnosticResult>& result, const std::optional<std::string>& error);
    DNSRuntimeDiagnosticHeader* header() const { return header_; }
    // The list is returned by value, so changing it does not change the view, but its pointers
    // still lead to the chips themselves.
    QList<DNSRuntimeDiagnosticChip*> chips() const;

private:
    DNSRuntimeDiagnosticHeader* header_;
    QWidget* grid_;
};

class DNSRuntimeRouteDiagnosticInput final : public QWidget {
    Q_OBJECT
public:
    explicit DNSRuntimeRouteDiagnosticInput(QWidget* parent = nullptr);
    void setRunning(bool running);

    QLineEdit* hostname() const { return hostname_; }
    QLineEdit* port() const { return port_; }
    QLineEdit* appName() const { return appName_; }
    QCheckBox* probe() const { return probe_; }
    QToolButton* runButton() const { return run_; }
    QToolButton* advancedToggle() const { return advanced_; }
    // The toggle's checked state is the one record of this choice, so the button must be
    // checkable; otherwise this would stay false.
    bool showsAdvanced() const { return advanced_->isChecked(); }

signals:
    // Carries no values. The receiver reads host name, port, application name and probe through
    // the getters above when it handles the signal.
    void runRequested();

private:
    QLineEdit* hostname_;
    QLineEdit* port_;
    QLineEdit* appName_;
    QCheckBox* probe_;
    QToolButton* run_;
    QToolButton* advanced_;
    QWidget* advancedRow_;
};

class DNSRuntimeEventPanel final : public QFrame {
    Q_OBJECT
public:
    static constexpr std::int64_t kTimelineLimit = 8;
    static constexpr std::int64_t kPinnedErrorLimit = 3;

    explicit DNSRuntimeEventPanel(DNSRuntimeEventManager& eventManager, QWidget* parent = nullptr);

    QToolButton* selfCheckButton() const { return selfCheck_; }
    QToolButton* clearButton() const { return clear_; }
    DNSRuntimeHealthView* healthView() const { return health_; }
    DNSRuntimeSelfCheckView* selfCheckView() const { return selfCheckView_; }
    DNSRuntimeRouteDiagnosticInput* routeInput() const { return routeInput_; }
    DNSRuntimeRouteDiagnosticView* routeView() const { return routeView_; }
    QList<DNSRuntimeEventRow*> rows() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshEvents();
    void refreshSelfCheck();
    void refreshRoute();

    // A reference, so the manager must outlive the panel and cannot be exchanged for another one
    // later.
    DNSRuntimeEventManager& eventManager_;
    QToolButton* selfCheck_;
    QToolButton* clear_;
    DNSRuntimeHealthView* health_;
    DNSRuntimeSelfCheckView* selfCheckView_;
    DNSRuntimeRouteDiagnosticInput* routeInput_;
    DNSRuntimeRouteDiagnosticView* routeView_;
    QWidget* timeline_;
    // Kept with its concrete type so that box layout calls such as insertWidget() need no cast
    // from timeline_->layout().
    QVBoxLayout* timelineLayout_;
};

}  // namespace kv::app::views

#pragma once
// Modal alerts of the lifecycle code: a message, an informative text, a style and buttons in
// order. The view layer shows them (QMessageBox); tests answer them.

#include <string>
#include <vector>

namespace kv::app {

enum class AlertStyle { informational, warning, critical };

struct Alert {
    std::string messageText;
    std::string informativeText;
    AlertStyle style = AlertStyle::warning;
    std::vector<std::string> buttons;

    bool operator==(const Alert&) const = default;
};

/// The answer of the first button; the n-th answers 1000 + n - 1.
inline constexpr int kAlertFirstButtonReturn = 1000;

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    /// Shows the alert and waits for the user (the one wait without a time-out): 1000 + the
    /// button's index, or another value when the alert is closed without a button.
    virtual int runModal(const Alert& alert) = 0;
};

}  // namespace kv::app

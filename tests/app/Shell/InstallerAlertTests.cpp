// The installer's alerts as message boxes: the alert's texts and buttons in order, and the
// answer the installer reads (1000 + the button's index, another value when closed).

#include "app/Shell/InstallerBindings.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

using kv::app::Alert;
using kv::app::AlertStyle;

/// Runs `act` on the message box once it is shown.
void onBox(std::function<void(QMessageBox&)> act) {
    QTimer::singleShot(0, [act = std::move(act)] {
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return act(*box);
        ADD_FAILURE() << "no message box shown";
    });
}

TEST(InstallerAlerts, ButtonsInOrderAnswerByIndex) {
    kv::app::MessageBoxAlertPresenter alerts;
    const Alert alert{"网络扩展异常", "网络扩展意外停止。是否重新启动？", AlertStyle::warning, {"重新启动", "退出应用"}};
    for (int index : {0, 1}) {
        onBox([index](QMessageBox& box) {
            EXPECT_EQ(box.text(), QStringLiteral("网络扩展异常"));
            EXPECT_EQ(box.informativeText(), QStringLiteral("网络扩展意外停止。是否重新启动？"));
            EXPECT_EQ(box.icon(), QMessageBox::Warning);
            const auto buttons = box.buttons();
            ASSERT_EQ(buttons.size(), 2);
            QAbstractButton* wanted = nullptr;
            for (auto* button : buttons)
                if (button->text() == QString::fromStdString(index == 0 ? "重新启动" : "退出应用")) wanted = button;
            ASSERT_NE(wanted, nullptr);
            wanted->click();
        });
        EXPECT_EQ(alerts.runModal(alert), kv::app::kAlertFirstButtonReturn + index);
    }
}

TEST(InstallerAlerts, ClosedWithoutAButtonIsNoButtonsAnswer) {
    kv::app::MessageBoxAlertPresenter alerts;
    onBox([](QMessageBox& box) { box.done(QMessageBox::Rejected); });
    EXPECT_LT(alerts.runModal(Alert{"导出日志失败", "x", AlertStyle::critical, {"确定"}}), kv::app::kAlertFirstButtonReturn);
}

}  // namespace

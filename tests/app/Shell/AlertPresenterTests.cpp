// The lifecycle's alerts as message boxes: buttons in the given order, the answer of the
// pressed one, and a box closed without a button.

#include "app/Shell/Dialogs.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using kv::app::Alert;
using kv::app::AlertStyle;
using kv::app::MessageBoxAlertPresenter;

// Runs `act` on the alert once it is shown (the presenter blocks in its own event loop).
int answer(const Alert& alert, std::function<void(QMessageBox&)> act) {
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            poll.stop();
            act(*box);
        }
    });
    poll.start();
    QTimer guard;  // a test that never finds the box ends instead of hanging
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
    });
    guard.start(10000);
    MessageBoxAlertPresenter presenter;
    return presenter.runModal(alert);
}

const Alert kAlert{"扩展无法恢复", "详情", AlertStyle::critical, {"退出应用", "重启应用", "导出日志"}};

TEST(AlertPresenter, ButtonsInOrderAndTheAnswerOfThePressedOne) {
    std::vector<std::string> titles;
    std::vector<int> xs;
    const int result = answer(kAlert, [&](QMessageBox& box) {
        EXPECT_EQ(box.text().toStdString(), "扩展无法恢复");
        EXPECT_EQ(box.windowTitle().toStdString(), "扩展无法恢复");
        EXPECT_EQ(box.informativeText().toStdString(), "详情");
        EXPECT_EQ(box.icon(), QMessageBox::Critical);
        auto buttons = box.buttons();
        std::sort(buttons.begin(), buttons.end(),
                  [](QAbstractButton* a, QAbstractButton* b) { return a->x() < b->x(); });
        for (auto* button : buttons) titles.push_back(button->text().toStdString());
        for (auto* button : buttons)
            if (button->text() == QStringLiteral("重启应用")) button->click();
    });
    EXPECT_EQ(titles, kAlert.buttons);
    EXPECT_EQ(result, kv::app::kAlertFirstButtonReturn + 1);
}

TEST(AlertPresenter, ClosedWithoutAButtonIsNoneOfThem) {
    const int result = answer(kAlert, [](QMessageBox& box) { box.reject(); });
    EXPECT_EQ(result, MessageBoxAlertPresenter::kAlertClosed);
}

}  // namespace

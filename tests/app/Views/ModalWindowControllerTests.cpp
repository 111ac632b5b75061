/*
 * Drives a modal window controller through its ways of closing: the window's own close,
 * closeWindow(), Escape and destruction. Each test builds a controller with makeController, starts
 * the session with runModal() and then compares signs that change at different moments: the
 * window's visibility, the modalSessionEnded signal and closedCount(). The callback from Counting
 * decides whether a close may go ahead and counts how often it was asked. A close queued by
 * closeWindow() takes effect once the event loop turns, which the tests do with runUntil or
 * drainPosted.
 */
#include "app/Views/ModalWindowController.hpp"

#include "support/AppEventLoop.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

using namespace kv::app;

namespace {

// The callback captures this, so a Counting must stay at its address and outlive the controller
// that holds the callback. It reads allow at each call, so a test can change the answer between
// two closes.
struct Counting {
    int asked = 0;
    bool allow = true;
    std::function<bool()> onClose() {
        return [this] {
            ++asked;
            return allow;
        };
    }
};

// A null counting gives the controller an empty std::function, the case of a window without a
// close callback.
std::unique_ptr<ModalWindowController> makeController(Counting* counting) {
    return std::make_unique<ModalWindowController>(QStringLiteral("Test"), QSize(300, 200),
                                                   Qt::WindowTitleHint | Qt::WindowCloseButtonHint,
                                                   counting ? counting->onClose() : std::function<bool()>{});
}

}  // namespace

TEST(ModalWindowController, ShowsApplicationModalWithTitleAndSize) {
    auto controller = makeController(nullptr);
    EXPECT_FALSE(controller->window()->isVisible());
    controller->runModal();
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(controller->window()->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(controller->window()->windowTitle(), "Test");
    EXPECT_EQ(controller->window()->size(), QSize(300, 200));
    EXPECT_TRUE(controller->isModalSessionRunning());
}

TEST(ModalWindowController, OnCloseFalseKeepsTheWindowAndTheSession) {
    Counting counting{0, false};
    auto controller = makeController(&counting);
    int ended = 0;
    QObject::connect(controller.get(), &ModalWindowController::modalSessionEnded, [&] { ++ended; });
    controller->runModal();
    controller->window()->close();  // the title bar's close button
    controller->closeWindow();
    QTest::keyClick(controller->window(), Qt::Key_Escape);
    kv::testing::drainPosted();
    // Three attempts but two questions: the window's close and closeWindow() ask once each, Escape
    // adds none.
    EXPECT_EQ(counting.asked, 2);
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_TRUE(controller->isModalSessionRunning());
    EXPECT_EQ(ended, 0);

    counting.allow = true;
    controller->window()->close();
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(controller->closedCount(), 1);
}

TEST(ModalWindowController, CloseWindowStopsFirstAndClosesOnceOnALaterTurn) {
    Counting counting;
    auto controller = makeController(&counting);
    int ended = 0;
    QObject::connect(controller.get(), &ModalWindowController::modalSessionEnded, [&] { ++ended; });
    controller->runModal();
    controller->closeWindow();
    EXPECT_EQ(ended, 1) << "the session stops during the call";
    EXPECT_TRUE(controller->window()->isVisible()) << "the window closes later";
    controller->closeWindow();  // e.g. the content's disappearance
    ASSERT_TRUE(kv::testing::runUntil([&] { return !controller->window()->isVisible(); }));
    // Turns the loop once more after the window is hidden, so that a second queued close would
    // show up in the counts below.
    kv::testing::drainPosted();
    EXPECT_EQ(counting.asked, 2) << "onClose is consulted by each call, not by the close itself";
    EXPECT_EQ(controller->closedCount(), 1);
    EXPECT_EQ(ended, 1);
}

TEST(ModalWindowController, WithoutOnCloseEverythingCloses) {
    auto controller = makeController(nullptr);
    controller->runModal();
    controller->window()->close();
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_FALSE(controller->isModalSessionRunning());
}

TEST(ModalWindowController, ReleaseEndsTheSessionAndDropsTheQueuedClose) {
    Counting counting;
    auto controller = makeController(&counting);
    int ended = 0;
    QObject::connect(controller.get(), &ModalWindowController::modalSessionEnded, [&] { ++ended; });
    controller->runModal();
    // Destroying the controller emits the signal before reset() returns, without asking the
    // callback: the single question counted at the end comes from second->closeWindow().
    controller.reset();
    EXPECT_EQ(ended, 1);

    auto second = makeController(&counting);
    second->runModal();
    second->closeWindow();
    second.reset();  // the queued close finds nothing to close
    kv::testing::drainPosted();
    EXPECT_EQ(counting.asked, 1);
}

// The screenshot tests draw the windows on a real X server: an Xvfb of their own,
// started here before the application and ended after the tests.

#include <QApplication>
#include <QFontDatabase>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

// The screen's size, and a window manager to run on it, where a target names one.
#ifndef KV_SCREENSHOT_SCREEN
#define KV_SCREENSHOT_SCREEN "1400x1000x24"
#endif

namespace kv::testing {
// Why the screenshots cannot be taken, when they cannot.
std::optional<std::string> screenshotSkipReason;
// Why the window manager the target asks for does not run, when it does not.
std::optional<std::string> windowManagerSkipReason = "this target runs no window manager";
}  // namespace kv::testing

namespace {

// Ends a child this program started and waits for it: 5 s after SIGTERM, then SIGKILL.
void endChild(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) return;
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

class XvfbServer {
public:
    // Starts Xvfb on a free display; the display's number, or no value.
    std::optional<int> start() {
        int fds[2];
        if (::pipe(fds) != 0) return std::nullopt;
        const std::string fd = std::to_string(fds[1]);
        // Local connections only: no TCP listener.
        const char* argv[] = {"Xvfb",      "-displayfd", fd.c_str(), "-screen", "0", KV_SCREENSHOT_SCREEN,
                              "-nolisten", "tcp",        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return std::nullopt;
        }
        std::string number;
        pollfd waiter{fds[0], POLLIN, 0};
        while (::poll(&waiter, 1, 10000) > 0) {  // at most 10 s without a byte
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty()) return std::nullopt;
        return std::stoi(number);
    }
    ~XvfbServer() { endChild(pid_); }

private:
    pid_t pid_ = -1;
};

// A window manager on the display in DISPLAY, ended with the tests.
class WindowManager {
public:
    bool start(const char* program) {
        const char* argv[] = {program, nullptr};
        return ::posix_spawnp(&pid_, program, nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
    }
    ~WindowManager() { endChild(pid_); }

private:
    pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
    XvfbServer server;
    WindowManager manager;
    if (listing) {
        kv::testing::screenshotSkipReason = "listing only";
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (auto display = server.start()) {
        qputenv("DISPLAY", QByteArray(":") + QByteArray::number(*display));
        qputenv("QT_QPA_PLATFORM", "xcb");
#ifdef KV_SCREENSHOT_WINDOW_MANAGER
        // The tests wait for its frame on their windows.
        // Ready once it names itself on the root window (a window mapped before that may be
        // left unmanaged); asked for a bounded time.
        if (!manager.start(KV_SCREENSHOT_WINDOW_MANAGER))
            kv::testing::windowManagerSkipReason = KV_SCREENSHOT_WINDOW_MANAGER " is not installed";
        else if (std::system("for i in $(seq 1 100); do timeout 2 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | "
                             "grep -q 'window id' && exit 0; sleep 0.1; done; exit 1") != 0)
            kv::testing::windowManagerSkipReason = KV_SCREENSHOT_WINDOW_MANAGER " did not come up in 10 s";
        else
            kv::testing::windowManagerSkipReason.reset();
#endif
    } else {
        kv::testing::screenshotSkipReason = "Xvfb is not installed or did not start";
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // A still picture: no blinking text cursor between two looks at the screen.
    QApplication::setCursorFlashTime(0);
    if (!kv::testing::screenshotSkipReason) {
        const auto families = QFontDatabase::families();
        const bool cjk = std::any_of(families.begin(), families.end(),
                                     [](const QString& f) { return f.contains(QStringLiteral("Noto Sans CJK")); });
        if (!cjk) kv::testing::screenshotSkipReason = "fonts-noto-cjk is not installed";
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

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

namespace kv::testing {
// Why the screenshots cannot be taken, when they cannot.
std::optional<std::string> screenshotSkipReason;
}  // namespace kv::testing

namespace {

class XvfbServer {
public:
    // Starts Xvfb on a free display; the display's number, or no value.
    std::optional<int> start() {
        int fds[2];
        if (::pipe(fds) != 0) return std::nullopt;
        const std::string fd = std::to_string(fds[1]);
        // Local connections only: no TCP listener.
        const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                              "1400x1000x24", "-nolisten",  "tcp",      nullptr};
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
    ~XvfbServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
    XvfbServer server;
    if (listing) {
        kv::testing::screenshotSkipReason = "listing only";
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (auto display = server.start()) {
        qputenv("DISPLAY", QByteArray(":") + QByteArray::number(*display));
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        kv::testing::screenshotSkipReason = "Xvfb is not installed or did not start";
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (!kv::testing::screenshotSkipReason) {
        const auto families = QFontDatabase::families();
        const bool cjk = std::any_of(families.begin(), families.end(),
                                     [](const QString& f) { return f.contains(QStringLiteral("Noto Sans CJK")); });
        if (!cjk) kv::testing::screenshotSkipReason = "fonts-noto-cjk is not installed";
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

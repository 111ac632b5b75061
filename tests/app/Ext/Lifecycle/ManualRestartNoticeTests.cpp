// The notice that the user must restart the extension by hand: its standard-output lines end
// with the call stack that led to the dialog.

#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "support/LifecycleFakes.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

/// Standard output goes to a memory file while the object lives.
class CapturedStandardOutput {
public:
    // The flush comes first, so that text buffered earlier goes to the real output and not into
    // the capture. The original descriptor is duplicated before dup2 replaces it, since restore()
    // needs it.
    CapturedStandardOutput() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        file_ = ::memfd_create("kv-stdout", MFD_CLOEXEC);
        ::dup2(file_, STDOUT_FILENO);
    }
    // Covers a test that returns before calling lines(); after lines() it does nothing.
    ~CapturedStandardOutput() { restore(); }
    // A copy would restore and close the same saved descriptor a second time.
    CapturedStandardOutput(const CapturedStandardOutput&) = delete;
    CapturedStandardOutput& operator=(const CapturedStandardOutput&) = delete;

    /// Ends the capture and returns its lines.
    std::vector<std::string> lines() {
        restore();
        std::string text;
        char buffer[4096];
        // Writing left the shared file offset at the end, so pread is given its own offset from 0.
        // A text of 5000 bytes comes as 4096, then 904, and the next read returns 0 and ends the
        // loop.
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        // Must precede dup2, or text still in the buffer would miss the memory file.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        // Marks the capture as ended, which makes a further call return at once.
        saved_ = -1;
    }
    int saved_ = -1;
    int file_ = -1;
};

TEST(CallStackLines, AtMostEightNumberedFromZero) {
    using kv::app::lifecycle_texts::callStackLines;
    EXPECT_EQ(callStackLines({"a", "b"}), (std::vector<std::string>{"  0: a", "  1: b"}));
    EXPECT_TRUE(callStackLines({}).empty());
    // Twelve frames go in and eight come out, so the last number is 7.
    const std::vector<std::string> many(12, "f");
    const auto lines = callStackLines(many);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines.back(), "  7: f");
}

class ManualRestartNoticeTest : public ::testing::Test, protected kv::testing::lifecycle::LifecycleFixture {};

TEST_F(ManualRestartNoticeTest, EndsWithTheDialogsCallStack) {
    CapturedStandardOutput captured;
    manager->prompts().notifyUserManualRestartRequired("测试原因");
    // Ends the capture before the assertions, so that their failure messages reach the real
    // output.
    const auto lines = captured.lines();
    const auto notice = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("🚨🚨🚨 NOTIFY-USER: 将显示对话框!!! 原因: 测试原因 - ", 0) == 0;
    });
    ASSERT_NE(notice, lines.end());
    ASSERT_NE(notice + 1, lines.end());
    EXPECT_EQ(*(notice + 1), "📍 CALL-STACK: 对话框调用栈:");
    std::size_t frames = 0;
    // Frames run until the first line without the two-space indent, and each must carry the number
    // counted so far.
    for (auto line = notice + 2; line != lines.end() && line->rfind("  ", 0) == 0; ++line, ++frames)
        EXPECT_EQ(line->rfind("  " + std::to_string(frames) + ": ", 0), 0u) << *line;
    EXPECT_GE(frames, 2u);  // this test's own frames lie below the notice
    EXPECT_LE(frames, 8u);
}

}  // namespace

#pragma once
// Helpers of the shell and profile tests: a private temporary folder, settings in it,
// a recording profile sender, fake panels and alerts, the message boxes an application shows,
// and the end of a supervisor a test started.

#include "app/Models/AppLog.hpp"
#include "app/Models/Profiles/ProfileSender.hpp"
#include "app/Models/UserDefaults.hpp"
#include "app/Models/ViewModelServices.hpp"
#include "app/Shell/ShellServices.hpp"
#include "support/AppEventLoop.hpp"
#include "tests/support/Files.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kv::testing {

/// The smallest valid profile: no proxies, no rules.
inline constexpr const char* kEmptyProfile = "<ProxyProfile><ProxyList /><RuleList /></ProxyProfile>";

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string asText(const kv::ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

/// Every entry below `folder`, relative, sorted.
inline std::set<std::string> listTree(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        names.insert(std::filesystem::relative(it->path(), folder).string());
    return names;
}

class RecordingSender final : public kv::app::ProfileSender {
public:
    bool answer = true;
    std::vector<std::string> sent;
    void sendProfile(kv::ByteBuffer profile, std::function<void(bool)> completion) override {
        sent.push_back(asText(profile));
        // The link completes on the GUI thread in a later turn.
        kv::task::postToMainThread([completion, accepted = answer] { completion(accepted); });
    }
};

/// Answers save panels from a queue: a path, or none for a cancel.
class FakePanels final : public kv::app::FilePanels {
public:
    std::vector<std::optional<std::filesystem::path>> answers;
    std::vector<std::pair<std::string, std::string>> asked;  // suggested name, extension
    kv::task::Async<std::optional<std::filesystem::path>> chooseSaveLocation(std::string name,
                                                                             std::string extension) override {
        asked.emplace_back(name, extension);
        std::optional<std::filesystem::path> answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.erase(answers.begin());
        }
        co_return answer;
    }
};

class RecordingAlerts final : public kv::app::Alerts {
public:
    std::vector<std::string> shown;
    kv::task::Async<void> critical(std::string message) override {
        shown.push_back(message);
        co_return;
    }
    kv::task::Async<void> information(std::string title, std::string message) override {
        shown.push_back(title + ": " + message);
        co_return;
    }
};

/// Runs an Async to its end on the GUI thread's loop; rethrows its exception.
template <class T>
T runAsync(kv::task::Async<T> work, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool done = false;
    [](kv::task::Async<T> body, auto& out, std::exception_ptr& err, bool& finished) -> kv::task::Task {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await body;
                out.emplace(true);
            } else {
                out.emplace(co_await body);
            }
        } catch (...) {
            err = std::current_exception();
        }
        finished = true;
    }(std::move(work), result, error, done);
    if (!runUntil([&] { return done; }, limit)) throw std::runtime_error("async work did not finish in time");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// Ends the supervisor a test started, by its id.
inline void stopSupervisor(std::optional<int> pid) {
    if (!pid || ::kill(*pid, 0) != 0) return;
    ::kill(*pid, SIGTERM);
    QTimer tick;  // wakes the loop to look again
    tick.start(50);
    runUntil([&] { return ::kill(*pid, 0) != 0; }, std::chrono::seconds(15));
}

/// Every message box the application shows while this lives: its text is kept and the box
/// closed, so that an unexpected alert fails the test instead of waiting for a click.
class ShownAlerts {
public:
    /// `press`: the button a box that has one of that text is answered with; others are dismissed.
    explicit ShownAlerts(QString press = {}) {
        poll_.setInterval(20);
        QObject::connect(&poll_, &QTimer::timeout, [this, press] {
            for (auto* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                    shown_.push_back(box->text().toStdString());
                    QAbstractButton* answer = nullptr;
                    for (auto* button : box->buttons())
                        if (!press.isEmpty() && button->text() == press) answer = button;
                    if (answer)
                        answer->click();
                    else
                        box->reject();
                }
        });
        poll_.start();
    }
    const std::vector<std::string>& shown() const { return shown_; }

private:
    QTimer poll_;
    std::vector<std::string> shown_;
};

}  // namespace kv::testing

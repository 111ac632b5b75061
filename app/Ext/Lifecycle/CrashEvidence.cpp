#include "app/Ext/Lifecycle/CrashEvidence.hpp"

#include "app/Models/AppLog.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/qt/Task.hpp"

#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <memory>

namespace kv::app {

namespace {

std::string field(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// Signals that end a service on purpose (a stop, an interrupt) are no crash.
bool isRequestedStopSignal(const std::string& status) {
    return status == "TERM" || status == "INT" || status == "15" || status == "2";
}

}  // namespace

bool journalShowsCrash(std::string_view output, std::string_view unit) {
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const auto line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.front() != '{') continue;
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.is_object()) continue;
        // systemd-coredump's record of the unit's process.
        if (field(entry, "COREDUMP_UNIT") == unit) return true;
        // The manager's "Main process exited, code=dumped|killed" record of the unit.
        if (field(entry, "UNIT") == unit || field(entry, "_SYSTEMD_UNIT") == unit) {
            const auto code = field(entry, "EXIT_CODE");
            if (code == "dumped") return true;
            if (code == "killed" && !isRequestedStopSignal(field(entry, "EXIT_STATUS"))) return true;
        }
    }
    return false;
}

std::vector<std::string> JournalCrashQuery::arguments() const {
    return {"--no-pager",
            "--quiet",
            "--output=json",
            "--since=-1min",
            "UNIT=" + settings_.unit,
            "+",
            "COREDUMP_UNIT=" + settings_.unit};
}

kv::task::Async<bool> JournalCrashQuery::extensionCrashedRecently() {
    auto process = std::make_unique<QProcess>();
    process->setProgram(QString::fromStdString(settings_.program.string()));
    QStringList args;
    for (const auto& argument : arguments()) args << QString::fromStdString(argument);
    process->setArguments(args);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LC_ALL", "C");
    process->setProcessEnvironment(environment);
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());

    auto output = std::make_shared<std::string>();
    auto overflow = std::make_shared<bool>(false);
    auto [wait, replier] = kv::task::expectReply<bool>(settings_.timeout, {}, scheduler_);
    QProcess* raw = process.get();
    const std::size_t cap = settings_.maxOutputBytes;
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, [raw, output, overflow, cap] {
        const QByteArray chunk = raw->readAllStandardOutput();
        if (output->size() + static_cast<std::size_t>(chunk.size()) > cap) {
            *overflow = true;
            raw->kill();
            return;
        }
        output->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    });
    QObject::connect(raw, &QProcess::finished, raw, [replier = replier](int, QProcess::ExitStatus status) {
        replier.reply(status == QProcess::NormalExit);
    });
    QObject::connect(raw, &QProcess::errorOccurred, raw, [replier = replier](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) replier.reply(false);
    });
    process->start();
    const auto outcome = co_await wait;
    if (!outcome.replied()) {
        KV_WARNING(appLog(), "[CRASH-DETECT] 系统日志查询超时，未判定为崩溃");
        process->kill();
        process->waitForFinished(1000);
        co_return false;
    }
    if (!*outcome.value || *overflow) co_return false;
    if (process->exitCode() != 0) co_return false;
    const QByteArray rest = process->readAllStandardOutput();
    if (output->size() + static_cast<std::size_t>(rest.size()) > cap) co_return false;
    output->append(rest.constData(), static_cast<std::size_t>(rest.size()));
    co_return journalShowsCrash(*output, settings_.unit);
}

kv::task::Async<bool> SupervisorCrashRecords::extensionCrashedRecently() {
    const auto now = clock_();
    for (const auto& exit : kv::activation::readExits(exitsFile_)) {
        if (exit.time < now - std::chrono::minutes(1) || exit.time > now + std::chrono::seconds(5)) continue;
        if (exit.coreDumped) co_return true;
        if (exit.signal && !exit.requested) co_return true;
    }
    co_return false;
}

}  // namespace kv::app

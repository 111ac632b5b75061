// The application as screenshot.sh runs it: the shipped window and shell, with the testing
// extension brought up through the real local supervisor (memory capture) and every file
// in the folder given.
// Usage: kv-screenshot-app <folder>
#include "tests/support/AppProgram.hpp"
#include "app/Shell/Application.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "public/Identifiers.hpp"
#include "tests/support/Clocks.hpp"

#include <QApplication>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv-screenshot-app <folder>\n");
        return 2;
    }
    const std::filesystem::path home = std::filesystem::absolute(argv[1]);
    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrelvane"));
    QApplication::setDesktopFileName(QStringLiteral("kestrelvane"));

    kv::app::Application::Options options;
    options.settingsFile = home / "kestrelvane.conf";
    options.profileFolders = {home / "Profiles", home / "Old"};
    options.link.socketPath = kv::ipc::socketPathFor(home / "run", kv::kLinkSocketName);
    options.link.logsDirectory = home / "logs";
    options.activation.systemd = false;
    options.activation.supervisorProgram = KV_SUPERVISOR_BINARY;
    options.activation.runDirectory = home / "run";
    options.activation.extensionProgram = KV_EXT_TESTING_BINARY;
    options.activation.extensionEnvironment = {kv::testing::thisProgramAsApplication(), "KV_EXT_CAPTURE_BACKEND=memory",
                                               "XDG_STATE_HOME=" + (home / "state").string()};
    options.activation.proxyConfigurationFile = home / "config" / "proxy-configurations.json";
    kv::app::Application app(std::move(options), kv::testing::systemClock());
    app.didFinishLaunching();
    return QApplication::exec();
}

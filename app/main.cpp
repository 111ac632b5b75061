// The application `kestrelvane`: one instance per user, one window.
#include "app/Shell/Application.hpp"
#include "app/Shell/SingleInstance.hpp"
#include "platform/base/SystemClock.hpp"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrelvane"));
    QApplication::setDesktopFileName(QStringLiteral("kestrelvane"));

    kv::app::SingleInstance instance;
    // A later start ends here with success, before any Application is built.
    if (!instance.claim()) return 0;

    const kv::Clock& clock = kv::systemClock();
    kv::app::Application app({}, clock);
    // Connected before launching finishes, so a request signalled during the launch also reaches
    // the window. The lambda refers to `app`, which must exist first.
    QObject::connect(&instance, &kv::app::SingleInstance::activationRequested, &qt, [&app] { app.raiseWindow(); });
    app.didFinishLaunching();
    return QApplication::exec();
}

// The application `kestrelvane`: one instance per user, one window.
#include "app/Shell/Application.hpp"
#include "app/Shell/SingleInstance.hpp"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrelvane"));
    QApplication::setDesktopFileName(QStringLiteral("kestrelvane"));

    kv::app::SingleInstance instance;
    if (!instance.claim()) return 0;

    kv::app::Application app({});
    QObject::connect(&instance, &kv::app::SingleInstance::activationRequested, &qt, [&app] { app.raiseWindow(); });
    app.didFinishLaunching();
    return QApplication::exec();
}

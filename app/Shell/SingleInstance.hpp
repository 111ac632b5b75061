#pragma once
// One application per user: the first instance listens on a local socket in
// $XDG_RUNTIME_DIR; a later launch connects to it, which asks the first to raise its
// window, and then ends.

// moc cannot parse the C++20 library headers.
#ifndef Q_MOC_RUN
#include <memory>
#include <string>
#endif

#include <QLocalServer>
#include <QObject>

namespace kv::app {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    /// `socketPath` empty: "kestrelvane-app.sock" in $XDG_RUNTIME_DIR (or Qt's local
    /// socket folder, named with the user id, without it).
    explicit SingleInstance(std::string socketPath = {}, QObject* parent = nullptr);

    /// True when this process is now the one instance; false when another answered
    /// (it has been asked to come forward).
    bool claim();
    const std::string& socketPath() const { return path_; }

signals:
    /// A later launch asked this instance to come forward.
    void activationRequested();

private:
    std::string path_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace kv::app

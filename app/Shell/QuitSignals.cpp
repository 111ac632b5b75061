/*
 * Carries a signal number out of an asynchronous handler into Qt's event loop. The file-scope
 * writeFd ties the handler to the live object, so the constructor sets it before installing the
 * handlers, and the destructor restores default handling before it clears writeFd and closes the
 * sockets.
 */
#include "app/Shell/QuitSignals.hpp"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t writeFd = -1;

extern "C" void onSignal(int number) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    if (writeFd >= 0) {
        const ssize_t n = ::write(writeFd, &byte, 1);
        (void)n;
    }
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0)
        throw std::runtime_error("cannot create the signal socket pair");
    writeFd = fds_[0];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals) ::sigaction(number, &action, nullptr);
}

QuitSignals::~QuitSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals) ::sigaction(number, &action, nullptr);
    writeFd = -1;
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void QuitSignals::drain() {
    unsigned char bytes[16];
    ssize_t n;
    // Reads until the non-blocking socket is empty; a blocking one would stall the GUI thread
    // here. Each byte emits once, so two queued signals give two requests.
    while ((n = ::read(fds_[1], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n; ++i) emit quitRequested(bytes[i]);
}

}  // namespace kv::app

#include "moc_QuitSignals.cpp"

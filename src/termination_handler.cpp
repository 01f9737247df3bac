#include "src/termination_handler.h"

#include <QSocketNotifier>

#include <boost/log/trivial.hpp>

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace {

// The pipe between the signal handler and the notifier; -1 while no handler exists.
int pipeFds[2] = {-1, -1};

// The signals that ask the host to end: a browser or the tray's Exit (SIGTERM), Ctrl+C and
// Ctrl+\ at a terminal (SIGINT, SIGQUIT), a terminal that has gone (SIGHUP). SIGQUIT's core
// dump is not wanted: the host ends the normal way instead.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void restoreDefaults()
{
    struct sigaction action
    {};

    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : kEndingSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

void onTerminate(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

} // namespace

TerminationHandler::TerminationHandler(QObject *parent)
    : QObject(parent)
{
    if (pipeFds[0] >= 0) {
        throw std::system_error(EBUSY, std::generic_category(), "termination handler exists");
    }
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }

    struct sigaction action
    {};

    // Blocking calls elsewhere go on after the handler; the transport's own waits poll a
    // wake-up pipe instead of relying on interrupted calls.
    action.sa_handler = onTerminate;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : kEndingSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (const int signal : kEndingSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            const int error = errno;
            restoreDefaults();
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            pipeFds[0] = pipeFds[1] = -1;
            throw std::system_error(error, std::generic_category(), "sigaction");
        }
    }
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationHandler::onReadable);
}

TerminationHandler::~TerminationHandler()
{
    restoreDefaults();
    delete notifier;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void TerminationHandler::onReadable()
{
    char buffer[64];
    while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {}
    BOOST_LOG_TRIVIAL(info) << "terminate requested";
    Q_EMIT terminationRequested();
}

} // namespace orvalen::plugin

#include "src/peer_watcher.h"

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace orvalen::plugin {

PeerWatcher::PeerWatcher(int input, int output, QObject *parent)
    : QObject(parent)
    , input_(input)
    , output_(output)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    stopRead_ = ends[0];
    stopWrite_ = ends[1];
    try {
        thread_ = std::thread([this] { watch(); });
    } catch (...) {
        ::close(stopRead_);
        ::close(stopWrite_);
        throw;
    }
}

PeerWatcher::~PeerWatcher()
{
    ::close(stopWrite_);
    thread_.join();
    ::close(stopRead_);
}

void PeerWatcher::watch()
{
    // With no events asked for, poll still reports a pipe's hang-up (no writer left at
    // standard input) and its error (no reader left at the output), and never the data that
    // the transport is to read.
    bool inputGone = false;
    bool outputGone = false;
    for (;;) {
        std::array<pollfd, 3> watched{{{stopRead_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}}};
        if (!inputGone) {
            watched[1].fd = input_;
        }
        if (!outputGone) {
            watched[2].fd = output_;
        }
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[0].revents != 0) {
            return;
        }
        // A descriptor that is not open is no pipe of a browser: nothing to watch.
        if ((watched[1].revents | watched[2].revents) & POLLNVAL) {
            return;
        }
        inputGone = inputGone || (watched[1].revents & (POLLHUP | POLLERR)) != 0;
        outputGone = outputGone || (watched[2].revents & (POLLHUP | POLLERR)) != 0;
        if (inputGone && outputGone) {
            QMetaObject::invokeMethod(
                this, [this] { Q_EMIT peerGone(); }, Qt::QueuedConnection);
            return;
        }
    }
}

} // namespace orvalen::plugin

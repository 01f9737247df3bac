#pragma once

#include <QObject>

#include <thread>

namespace orvalen::plugin {

/// Watches the browser's ends of the host's pipes without reading or writing: once standard
/// input has no writer left and the frame output no reader, nobody can send a request or read
/// a reply, and `peerGone` is emitted once, on the thread that made the watcher. Either pipe
/// closed alone is no reason to end (a client may close its requests' pipe and still wait for
/// the replies). Descriptors that are no pipes (a file, `/dev/null`) never end.
class PeerWatcher final : public QObject
{
    Q_OBJECT

public:
    /// Neither descriptor is owned. Throws std::system_error when the watcher's thread or its
    /// stop pipe cannot be made.
    PeerWatcher(int input, int output, QObject *parent = nullptr);
    /// Stops the watching thread and waits for it.
    ~PeerWatcher() override;

    PeerWatcher(const PeerWatcher &) = delete;
    PeerWatcher &operator=(const PeerWatcher &) = delete;

Q_SIGNALS:
    void peerGone();

private:
    void watch();

    int input_;
    int output_;
    int stopRead_ = -1;
    int stopWrite_ = -1;
    std::thread thread_;
};

} // namespace orvalen::plugin

#pragma once

#include "session/inmh.h"
#include "session/iprotocol.h"
#include "session/module.h"

#include <QObject>
#include <QtPlugin>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class QThread;

namespace orvalen::plugin::module {

class FrameChannel;

/// The module of type "nmh": the native-messaging transport between the browser extension
/// and the host. `exec` runs one worker thread that owns the whole conversation: the handshake
/// and style messages, then every request read from standard input, joined from chunks,
/// dispatched and answered (cut into chunks when large), until the input ends or the session
/// does. With "-r <file>" on the command line it answers the one request of that file instead.
class Nmh final
    : public Module
    , public IProtocol
    , public INmh
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "plugin" FILE "../quenby.json")
    Q_INTERFACES(orvalen::plugin::module::IProtocol orvalen::plugin::module::INmh)

public:
    /// Frames go to the process's frame descriptor and come from standard input.
    Nmh();
    /// Frames go to `output` and come from `input` (neither is owned).
    Nmh(int input, int output);
    ~Nmh() override;

    INmh *nmh() override;
    IProtocol *protocol() override;
    /// A new descriptor on every call.
    boost::shared_ptr<format::Config> descriptor() override;

    void exec() override;
    /// Stops the loop, wakes a read that is waiting, makes a write that cannot go on give up,
    /// and asks the request in progress to stop (`QThread::requestInterruption` of the
    /// worker thread: its dialogs and long work end as cancelled). Writes nothing.
    void interrupt() override;
    /// The next request; none at the end of input, at a frame length of 2 or less, at a frame
    /// that passes the length limit or is cut short, or after `interrupt`. A malformed body
    /// throws (the next frame can still be read).
    boost::shared_ptr<format::Message> receive() override;
    /// Writes the message as one frame, its texts first made well-formed UTF-8 in place. A
    /// failed write stops the loop and throws.
    void send(const boost::shared_ptr<format::Message> &message) override;

    /// The request of single-request mode ("-r <file>"), or none. A relative path names a
    /// file of the folder the host was started in (`startFolderProperty`). The file is read
    /// as `readRequestFile` says, within the frame limit; what keeps it from being read
    /// becomes the message's error, which the dispatcher answers.
    boost::shared_ptr<format::Message> singleShot() const;

    static void workingThread(Nmh &nmh);

private:
    /// Writes `text`, the JSON text of a message whose mode is `mode`, as one frame. A failed
    /// write stops the loop and throws.
    void sendText(std::string_view text, const std::string &mode);

    std::atomic<bool> interrupted{false};
    std::unique_ptr<FrameChannel> channel;
    /// The worker thread while it runs, so that `interrupt` can ask it to stop.
    std::mutex workerLock;
    QThread *worker = nullptr;
};

} // namespace orvalen::plugin::module

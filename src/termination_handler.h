#pragma once

#include <QObject>

class QSocketNotifier;

namespace orvalen::plugin {

/// Turns SIGTERM, SIGINT, SIGHUP and SIGQUIT into the Qt signal `terminationRequested`,
/// delivered on the thread that made the handler (the GUI thread), so that the host ends the
/// normal way: the transport is interrupted and the event loop quits. The signal handler only
/// writes one byte into a pipe. At most one instance exists at a time; its destructor restores
/// the default dispositions.
class TerminationHandler final : public QObject
{
    Q_OBJECT

public:
    /// Throws std::system_error when the pipe or the signal handler cannot be set up.
    explicit TerminationHandler(QObject *parent = nullptr);
    ~TerminationHandler() override;

    TerminationHandler(const TerminationHandler &) = delete;
    TerminationHandler &operator=(const TerminationHandler &) = delete;

Q_SIGNALS:
    void terminationRequested();

private:
    void onReadable();

    QSocketNotifier *notifier;
};

} // namespace orvalen::plugin

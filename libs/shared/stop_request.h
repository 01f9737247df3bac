#pragma once

namespace orvalen::plugin {

/// Whether the work of the calling thread was asked to stop (`QThread::requestInterruption`):
/// the host is ending because the browser has gone or the process was told to end. Cheap
/// enough to be asked for every block of a document.
bool stopRequested();

/// Raises `exception::ApplicationException` 20003 (cancelled) when `stopRequested`, so that a
/// loop over a document's blocks ends at the next block and nothing is committed.
void stopIfRequested();

} // namespace orvalen::plugin

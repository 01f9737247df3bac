/*
 * Lets long work end early: `stopRequested` reads the interruption flag of the calling `QThread`,
 * and `stopIfRequested` turns a set flag into an exception.
 */
#include "shared/stop_request.h"

#include "shared/exception.h"

#include <QThread>

#include <boost/throw_exception.hpp>

namespace orvalen::plugin {

namespace {

constexpr int kCancelled = 20003;

} // namespace

bool stopRequested()
{
    const QThread *thread = QThread::currentThread();
    return thread != nullptr && thread->isInterruptionRequested();
}

void stopIfRequested()
{
    if (stopRequested()) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(kCancelled));
    }
}

} // namespace orvalen::plugin

#pragma once

// A person at the PIN dialog, for tests that run a token operation on a worker thread while
// the test's GUI thread shows the real dialog.

#include "signing/pin_person.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvalen::plugin::cryptoki::testing {

/// Runs `action` on a worker thread while a typist answers the PIN dialogs with `pins`;
/// hands back what it raised (null when nothing) and how many dialogs were shown.
inline std::exception_ptr withPins(std::vector<std::string> pins,
                                   const std::function<void()> &action,
                                   std::size_t *dialogs = nullptr)
{
    Person typist(std::move(pins));
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            action();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    worker.join();
    if (dialogs) {
        *dialogs = static_cast<std::size_t>(typist.dialogsSeen());
    }
    return failure;
}

/// The text of an exception held in a pointer; empty for null.
inline std::string describe(const std::exception_ptr &failure)
{
    if (!failure) {
        return {};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

/// The code of an exception of type `Error` held in a pointer; -1 for null or another type.
template <class Error>
int codeOf(const std::exception_ptr &failure)
{
    if (!failure) {
        return -1;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.code().value();
    } catch (...) {
        return -1;
    }
}

} // namespace orvalen::plugin::cryptoki::testing

/*
 * Runs a stored action when the object is destroyed, on normal exit and during unwinding alike,
 * and logs what the action throws, because an exception leaving the destructor would end the
 * program.
 */
#include "crypto/cryptoki/resource_cleaner.h"

#include <boost/log/trivial.hpp>

#include <exception>
#include <utility>

namespace orvalen::plugin::cryptoki {

ResourceCleaner::ResourceCleaner(std::function<void()> action)
    : action(std::move(action))
{}

ResourceCleaner::~ResourceCleaner()
{
    try {
        if (std::uncaught_exceptions() != 0) {
            BOOST_LOG_TRIVIAL(warning) << "~ResourceCleaner() stack unwinding";
        }
        if (action) {
            action();
        }
    } catch (const std::exception &error) {
        // Logging can throw as well, so it gets its own guard.
        try {
            BOOST_LOG_TRIVIAL(warning) << "~ResourceCleaner() action throwing: " << error.what();
        } catch (...) {}
    } catch (...) {
        try {
            BOOST_LOG_TRIVIAL(warning) << "~ResourceCleaner() action throwing";
        } catch (...) {}
    }
    action = nullptr;
}

} // namespace orvalen::plugin::cryptoki

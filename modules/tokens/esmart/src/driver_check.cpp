/*
 * Turns registry state, a marker file and one question into a yes or no about the driver, with
 * each outside effect going through the seams.
 */
#include "driver_check.h"

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>

#include <fstream>
#include <utility>

namespace orvalen::plugin::module {

namespace fs = boost::filesystem;

DriverCheck::DriverCheck(DriverSeams seams, fs::path marker, fs::path script)
    : seams(std::move(seams))
    , marker(std::move(marker))
    , script(std::move(script))
{}

bool DriverCheck::check()
{
    if (seams.registered()) {
        return true;
    }
    // Leaving before the lock matters: a GUI thread waiting here for a thread whose box needs the
    // GUI thread would deadlock.
    if (!seams.canAsk()) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    // Another thread may have installed the driver while this one waited for the lock.
    if (seams.registered()) {
        return true;
    }
    boost::system::error_code error;
    if (asked || fs::exists(marker, error)) {
        return false;
    }
    // Set before asking, so even a question that throws is not repeated.
    asked = true;
    if (!seams.question()) {
        fs::create_directories(marker.parent_path(), error);
        std::ofstream created(marker.string(), std::ios::out | std::ios::trunc);
        if (!created) {
            BOOST_LOG_TRIVIAL(warning) << "esmart: cannot write " << marker.string();
        }
        return false;
    }
    const bool installed = seams.installer(script.string(), !seams.administrator());
    BOOST_LOG_TRIVIAL(info) << "esmart: driver installer " << (installed ? "ended" : "failed");
    return seams.registered();
}

} // namespace orvalen::plugin::module

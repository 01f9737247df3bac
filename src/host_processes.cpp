/*
 * Finds the processes that run this executable's image and ends them, this process last.
 */
#include "src/host_processes.h"

#include "winapi/process_list.h"

#include <boost/log/trivial.hpp>

#include <csignal>
#include <exception>

#include <unistd.h>

namespace orvalen::plugin {

std::set<std::int64_t> hostProcessIds()
{
    return winapi::listProcesses(winapi::currentImage());
}

void endAllHostProcesses(std::chrono::milliseconds grace)
{
    // A std::exception from listing or ending the others is only logged, so this process still
    // gets its SIGTERM below.
    try {
        const auto image = winapi::currentImage();
        const auto result = winapi::terminateProcesses(winapi::listProcesses(image), image, grace);
        // Processes that ended within the grace period are not logged here.
        if (!result.killed.empty()) {
            BOOST_LOG_TRIVIAL(warning) << "exit: " << result.killed.size()
                                       << " host processes did not end in time and were killed";
        }
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning)
            << "exit: ending the other host processes failed, reason: " << e.what();
    }
    ::kill(::getpid(), SIGTERM);
}

} // namespace orvalen::plugin

/*
 * Moves standard output aside once per process; the mutex serialises the move and the atomic lets
 * readers skip it.
 */
#include "environment/frame_output.h"

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<int> reserved{-1};
std::mutex reserving;

} // namespace

extern "C" {

int plugin_reserve_frame_output(void)
{
    const std::lock_guard<std::mutex> lock(reserving);
    if (reserved.load() >= 0) {
        return reserved.load();
    }
    // At least 3, so the copy cannot take a standard descriptor's number even if one is closed.
    const int frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (frames < 0) {
        return -1;
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(frames);
        return -1;
    }
    reserved.store(frames);
    return frames;
}

int plugin_frame_output(void)
{
    const int frames = reserved.load();
    return frames >= 0 ? frames : STDOUT_FILENO;
}

} // extern "C"

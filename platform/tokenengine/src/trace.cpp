#include "internal.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orvalen::plugin::tokenengine {

void trace(const char *event) noexcept
{
    const char *path = std::getenv(TOKENENGINE_TRACE_VARIABLE);
    if (path == nullptr || *path == '\0') {
        return;
    }
    try {
        const std::string line = "rtengine pid=" + std::to_string(::getpid()) + " " + event + "\n";
        const int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (file < 0) {
            return;
        }
        // Under the same lock as the soft token's trace lines, so both may share one file.
        ::flock(file, LOCK_EX);
        const ssize_t written = ::write(file, line.data(), line.size());
        static_cast<void>(written);
        ::flock(file, LOCK_UN);
        ::close(file);
    } catch (...) {
        // A trace that cannot be written changes nothing.
    }
}

} // namespace orvalen::plugin::tokenengine

/*
 * Counts the process's open descriptors from /proc/self/fd and can use them up, so that a test can
 * run code with none left. DescriptorsExhausted lowers the soft limit to just above the highest
 * number in use and fills the gaps below it with duplicates; its destructor closes them and
 * restores the limit.
 */
#include "testing/descriptors.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace orvalen::plugin::testing {

namespace {

std::vector<int> openNumbers()
{
    std::vector<int> numbers;
    for (const auto &entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
        numbers.push_back(std::stoi(entry.path().filename().string()));
    }
    return numbers;
}

} // namespace

bool sanitizersNeedDescriptors()
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#endif
    return false;
}

std::size_t openDescriptors()
{
    // The listing's own descriptor is counted too, the same every time.
    return openNumbers().size();
}

DescriptorsExhausted::DescriptorsExhausted()
{
    if (::getrlimit(RLIMIT_NOFILE, &previous_) != 0) {
        throw std::runtime_error("getrlimit failed");
    }
    const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        throw std::runtime_error("cannot open /dev/null");
    }
    taken_.push_back(source);
    const std::vector<int> numbers = openNumbers();
    rlimit lowered = previous_;
    // The limit is one above the highest number allowed. If 0 to 2 were open, the source is 3 and
    // the listing 4, so the limit becomes 5 and 4, free again, is left to fill.
    lowered.rlim_cur = static_cast<rlim_t>(*std::max_element(numbers.begin(), numbers.end()) + 1);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        throw std::runtime_error("setrlimit failed");
    }
    for (;;) {
        // Each duplicate takes the lowest free number, so gaps fill before the call fails.
        const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        taken_.push_back(fd);
    }
}

DescriptorsExhausted::~DescriptorsExhausted()
{
    for (const int fd : taken_) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &previous_);
}

} // namespace orvalen::plugin::testing

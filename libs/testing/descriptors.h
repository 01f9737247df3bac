#pragma once

#include <cstddef>
#include <vector>

#include <sys/resource.h>

namespace orvalen::plugin::testing {

/// How many descriptors this process has open (the entries of /proc/self/fd).
std::size_t openDescriptors();

/// Whether this process runs under the sanitizers, whose checks open descriptors of their
/// own (UndefinedBehaviorSanitizer's type checks take a pipe to probe memory): without any
/// descriptor left they report faults that are not there, so tests that exhaust descriptors
/// are left to the plain build.
bool sanitizersNeedDescriptors();

/// While it lives, the process can open no further descriptor: the soft limit is lowered to
/// the descriptors in use and every free number below it is taken. The limit and the numbers
/// go back at its end.
class DescriptorsExhausted final
{
public:
    DescriptorsExhausted();
    ~DescriptorsExhausted();

    DescriptorsExhausted(const DescriptorsExhausted &) = delete;
    DescriptorsExhausted &operator=(const DescriptorsExhausted &) = delete;

private:
    rlimit previous_{};
    std::vector<int> taken_;
};

} // namespace orvalen::plugin::testing

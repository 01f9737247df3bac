#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

namespace orvalen::plugin::client::detail {

/// The moment a timeout runs out; a negative timeout never runs out.
class Deadline final
{
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(std::chrono::milliseconds timeout)
        : endless_(timeout.count() < 0)
        , end_(endless_ ? Clock::time_point::max() : Clock::now() + timeout)
    {}

    bool endless() const { return endless_; }

    bool expired() const { return !endless_ && Clock::now() >= end_; }

    /// What is left for poll(): -1 without end, else 0 up to the largest int.
    int remainingMilliseconds() const
    {
        if (endless_) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(
            static_cast<long long>(left), 0, std::numeric_limits<int>::max()));
    }

private:
    bool endless_;
    Clock::time_point end_;
};

} // namespace orvalen::plugin::client::detail

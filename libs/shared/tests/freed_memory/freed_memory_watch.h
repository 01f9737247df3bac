#pragma once

#include <cstddef>
#include <string_view>

namespace orvalen::plugin::testing {

/// Replaces the global operator new and delete of the test program that links it, so that
/// tests can see what memory holds when it is given back. Every block freed through
/// operator delete is zeroed before it goes to the allocator, so that no stale bytes of one
/// block show up in another; while a watch is alive, each block is first searched for the
/// watched bytes. Reading happens before the block is freed, so sanitizers see nothing odd.
/// Where ThreadSanitizer supplies operator new itself, nothing is replaced and `available()`
/// is false.
class FreedMemoryWatch final
{
public:
    /// Watches for `needle` (1 to 64 bytes) until destroyed; one watch at a time.
    explicit FreedMemoryWatch(std::string_view needle);
    ~FreedMemoryWatch();

    FreedMemoryWatch(const FreedMemoryWatch &) = delete;
    FreedMemoryWatch &operator=(const FreedMemoryWatch &) = delete;

    /// The blocks freed since the watch began.
    std::size_t released() const;

    /// Those among them that still held the needle.
    std::size_t holding() const;

    static bool available();
};

/// Keeps the compiler from leaving out an allocation that a test means to make and free.
inline void escape(const void *pointer)
{
    asm volatile("" : : "g"(pointer) : "memory");
}

} // namespace orvalen::plugin::testing

#include "shared/tests/freed_memory/freed_memory_watch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FREED_MEMORY_WATCH_OFF 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define FREED_MEMORY_WATCH_OFF 1
#endif

namespace {

constexpr std::size_t maxNeedle = 64;

// The program-wide state of the replaced operators: plain atomics and arrays, so that the
// operators themselves never allocate.
struct WatchState
{
    std::atomic<bool> armed{false};
    char needle[maxNeedle] = {};
    std::size_t needleSize = 0;
    std::atomic<std::size_t> released{0};
    std::atomic<std::size_t> holding{0};
};

WatchState state;

#if !defined(FREED_MEMORY_WATCH_OFF)

// Each block carries its requested size in front, so that exactly the bytes the program had
// are searched and zeroed; the header keeps the alignment that malloc gives.
constexpr std::size_t header = alignof(std::max_align_t);

void *allocate(std::size_t size) noexcept
{
    void *base = nullptr;
    for (;;) {
        // One byte more for an empty block, so that the pointer handed out lies inside it
        // (a leak checker takes a pointer just past a block for none).
        base = std::malloc(header + (size > 0 ? size : 1));
        if (base != nullptr) {
            break;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            return nullptr;
        }
        try {
            handler();
        } catch (...) {
            return nullptr;
        }
    }
    std::memcpy(base, &size, sizeof size);
    return static_cast<char *>(base) + header;
}

void *allocateOrThrow(std::size_t size)
{
    if (void *block = allocate(size)) {
        return block;
    }
    throw std::bad_alloc();
}

void release(void *block) noexcept
{
    if (block == nullptr) {
        return;
    }
    char *base = static_cast<char *>(block) - header;
    std::size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    if (state.armed.load(std::memory_order_acquire)) {
        state.released.fetch_add(1, std::memory_order_relaxed);
        if (size >= state.needleSize
            && ::memmem(block, size, state.needle, state.needleSize) != nullptr) {
            state.holding.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::memset(block, 0, size);
    std::free(base);
}

#endif

} // namespace

#if !defined(FREED_MEMORY_WATCH_OFF)

// Exported, so that every library of the program, and every module it loads, allocates and
// frees through the same pair (the build hides symbols by default).
#define WATCHED __attribute__((visibility("default")))

WATCHED void *operator new(std::size_t size)
{
    return allocateOrThrow(size);
}

WATCHED void *operator new[](std::size_t size)
{
    return allocateOrThrow(size);
}

WATCHED void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}

WATCHED void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}

WATCHED void operator delete(void *block) noexcept
{
    release(block);
}

WATCHED void operator delete[](void *block) noexcept
{
    release(block);
}

WATCHED void operator delete(void *block, std::size_t) noexcept
{
    release(block);
}

WATCHED void operator delete[](void *block, std::size_t) noexcept
{
    release(block);
}

WATCHED void operator delete(void *block, const std::nothrow_t &) noexcept
{
    release(block);
}

WATCHED void operator delete[](void *block, const std::nothrow_t &) noexcept
{
    release(block);
}

#endif

namespace orvalen::plugin::testing {

FreedMemoryWatch::FreedMemoryWatch(std::string_view needle)
{
    if (needle.empty() || needle.size() > maxNeedle || state.armed.load()) {
        throw std::logic_error("freed memory watch: 1 to 64 bytes, one watch at a time");
    }
    std::memcpy(state.needle, needle.data(), needle.size());
    state.needleSize = needle.size();
    state.released.store(0);
    state.holding.store(0);
    state.armed.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch()
{
    state.armed.store(false, std::memory_order_release);
}

std::size_t FreedMemoryWatch::released() const
{
    return state.released.load();
}

std::size_t FreedMemoryWatch::holding() const
{
    return state.holding.load();
}

bool FreedMemoryWatch::available()
{
#if defined(FREED_MEMORY_WATCH_OFF)
    return false;
#else
    return true;
#endif
}

} // namespace orvalen::plugin::testing

#pragma once

// Tells ThreadSanitizer where our code hands data from one thread to another through Qt: a
// queued signal, a posted event, a QSemaphore or the thread pool. Debian's Qt and GLib are not
// built with ThreadSanitizer and order their threads with futexes it cannot see, so without
// these marks every such hand-over is reported as a race. Outside a ThreadSanitizer build both
// functions are empty.

#if defined(__SANITIZE_THREAD__)
#define PLUGIN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLUGIN_THREAD_SANITIZER 1
#endif
#endif

#ifdef PLUGIN_THREAD_SANITIZER
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#endif

namespace orvalen::plugin::thread_handover {

/// Marks that everything this thread did so far is handed over under `key`: call it just
/// before the Qt call that wakes the receiving thread.
inline void release(const void *key) noexcept
{
#ifdef PLUGIN_THREAD_SANITIZER
    __tsan_release(const_cast<void *>(key));
#else
    static_cast<void>(key);
#endif
}

/// Marks that this thread has received what was released under `key`: call it where the
/// receiving side starts, before it touches the handed-over data.
inline void acquire(const void *key) noexcept
{
#ifdef PLUGIN_THREAD_SANITIZER
    __tsan_acquire(const_cast<void *>(key));
#else
    static_cast<void>(key);
#endif
}

} // namespace orvalen::plugin::thread_handover

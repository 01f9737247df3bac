#pragma once

#include "api_error.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orvalen::plugin::wincrypt::standin {

/// Numbers handed out for every kind of handle, so that a handle of one kind is never a valid
/// handle of another.
inline ULONG_PTR nextHandleValue()
{
    static std::atomic<ULONG_PTR> next{0x1000};
    return next.fetch_add(4);
}

/// The objects behind one kind of handle, with a reference count per handle (the count that
/// CryptContextAddRef raises). Looking a handle up yields a shared reference, so an object
/// stays alive while a call uses it even when another thread releases the handle.
template <class T>
class HandleTable final
{
public:
    ULONG_PTR add(std::shared_ptr<T> object)
    {
        const ULONG_PTR handle = nextHandleValue();
        std::lock_guard<std::mutex> lock(mutex_);
        items_.emplace(handle, Entry{std::move(object), 1});
        return handle;
    }

    /// The object, or ApiError(code) for an unknown handle.
    std::shared_ptr<T> find(ULONG_PTR handle, DWORD code) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = items_.find(handle);
        if (found == items_.end()) {
            fail(code);
        }
        return found->second.object;
    }

    void addRef(ULONG_PTR handle, DWORD code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = items_.find(handle);
        if (found == items_.end()) {
            fail(code);
        }
        ++found->second.references;
    }

    /// Drops one reference; the object leaves the table with the last one.
    void release(ULONG_PTR handle, DWORD code)
    {
        std::shared_ptr<T> last;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = items_.find(handle);
        if (found == items_.end()) {
            fail(code);
        }
        if (--found->second.references == 0) {
            last = std::move(found->second.object);
            items_.erase(found);
        }
    }

private:
    struct Entry
    {
        std::shared_ptr<T> object;
        unsigned references;
    };

    mutable std::mutex mutex_; // guards items_
    std::unordered_map<ULONG_PTR, Entry> items_;
};

} // namespace orvalen::plugin::wincrypt::standin

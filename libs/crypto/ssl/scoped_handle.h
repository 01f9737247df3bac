#pragma once

#include <functional>
#include <utility>

namespace orvalen::plugin::ssl {

/// Owns one OpenSSL handle: the create functor fills it at construction, the destroy
/// functor releases it at destruction when it is not null. A create functor that throws
/// leaves nothing to release.
template <class T, class F = std::function<void(T &)>>
class scoped_handle
{
public:
    scoped_handle(F create, F destroy)
        : create_(std::move(create))
        , destroy_(std::move(destroy))
    {
        if (create_) {
            create_(handle);
        }
    }

    scoped_handle(const scoped_handle &) = delete;
    scoped_handle &operator=(const scoped_handle &) = delete;

    virtual ~scoped_handle()
    {
        if (handle != T() && destroy_) {
            destroy_(handle);
        }
        create_ = nullptr;
        destroy_ = nullptr;
    }

    /// Gives the handle up without releasing it.
    T release() { return std::exchange(handle, T()); }

    T handle = T();

private:
    F create_;
    F destroy_;
};

} // namespace orvalen::plugin::ssl

#pragma once

#include "wincrypt/wincrypt.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace orvalen::plugin::wincrypt::standin {

/// A failed step inside the stand-in, carrying the Windows error code that the C function
/// leaves in the thread's last error.
class ApiError final : public std::exception
{
public:
    explicit ApiError(DWORD code)
        : code_(code)
    {}

    DWORD code() const { return code_; }

    const char *what() const noexcept override { return "wincrypt stand-in error"; }

private:
    DWORD code_;
};

[[noreturn]] inline void fail(DWORD code)
{
    throw ApiError(code);
}

/// Runs the body of a C function: an ApiError becomes the thread's last error, any other
/// exception a general failure; nothing escapes into the caller.
template <class Result, class Body>
Result guarded(Result failed, Body &&body) noexcept
{
    try {
        return body();
    } catch (const ApiError &error) {
        ::SetLastError(error.code());
    } catch (const std::bad_alloc &) {
        ::SetLastError(NTE_NO_MEMORY);
    } catch (...) {
        ::SetLastError(NTE_FAIL);
    }
    return failed;
}

template <class Body>
BOOL guardedBool(Body &&body) noexcept
{
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        body();
        return TRUE;
    });
}

/// The size-then-data answer: the exact size when the buffer is null, ERROR_MORE_DATA and the
/// size when it is too small, else the data. `size` may exceed the bytes of `data` (the rest
/// is written by `fill`).
template <class Fill>
void answerSized(BYTE *buffer, DWORD *length, std::size_t size, Fill &&fill)
{
    if (length == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
    }
    if (size > 0xFFFFFFFFu) {
        fail(NTE_BAD_LEN);
    }
    if (buffer == nullptr) {
        *length = static_cast<DWORD>(size);
        return;
    }
    if (*length < size) {
        *length = static_cast<DWORD>(size);
        fail(ERROR_MORE_DATA);
    }
    fill(buffer);
    *length = static_cast<DWORD>(size);
}

inline void answerBytes(BYTE *buffer, DWORD *length, const void *data, std::size_t size)
{
    answerSized(buffer, length, size, [&](BYTE *out) {
        if (size > 0) {
            std::memcpy(out, data, size);
        }
    });
}

inline void answerBytes(BYTE *buffer, DWORD *length, const std::string &data)
{
    answerBytes(buffer, length, data.data(), data.size());
}

/// A zero-terminated text answer; the size counts the terminating zero.
inline void answerText(BYTE *buffer, DWORD *length, const std::string &text)
{
    answerBytes(buffer, length, text.c_str(), text.size() + 1);
}

inline void answerDword(BYTE *buffer, DWORD *length, DWORD value)
{
    answerBytes(buffer, length, &value, sizeof value);
}

} // namespace orvalen::plugin::wincrypt::standin

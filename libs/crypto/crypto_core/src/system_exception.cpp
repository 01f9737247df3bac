#include "crypto/crypto_core/system_exception.h"

#include "crypto/crypto_core/windows_error.h"
#include "shared/encoding.h"

#include <algorithm>
#include <string>

namespace orvalen::plugin::crypto::exception {

namespace {

class SystemCategory final : public std::error_category
{
public:
    const char *name() const noexcept override { return "System"; }

    /// The system's text with every CR and LF removed, wherever they stand, in UTF-8 like
    /// every other text of the system (the system answers Windows-1251).
    std::string message(int code) const override
    {
        std::string text;
        try {
            text = detail::windowsErrorText(
                static_cast<unsigned long>(static_cast<unsigned int>(code)));
        } catch (...) {
            return std::string();
        }
        text.erase(
            std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
            text.end());
        return cp1251ToUtf8(text);
    }
};

} // namespace

const std::error_category &systemCategory()
{
    static const SystemCategory category;
    return category;
}

SystemException::SystemException()
    : Exception(std::error_code(
        static_cast<int>(static_cast<unsigned int>(detail::lastWindowsError())), systemCategory()))
{}

SystemException::~SystemException() = default;

} // namespace orvalen::plugin::crypto::exception

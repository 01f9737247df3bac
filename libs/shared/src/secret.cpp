#include "shared/secret.h"

#include <ostream>
#include <utility>

namespace orvalen::plugin {

void wipe(void *data, std::size_t size) noexcept
{
    // Writes through a volatile pointer so that the stores are not dropped as dead.
    volatile char *bytes = static_cast<char *>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

void wipe(std::string &text) noexcept
{
    // Growing to the capacity never reallocates, and covers a short text's inline buffer.
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

void wipe(QByteArray &bytes) noexcept
{
    if (!bytes.isEmpty() && !bytes.isDetached()) {
        // Shared data belongs to someone else too; dropping our reference is all we can do.
        bytes.clear();
        return;
    }
    wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

Secret::Secret(std::string &&source)
    : text(std::move(source))
{
    // A short text is copied out of the source's inline buffer, which still holds it.
    wipe(source);
}

Secret::Secret(QByteArray &&bytes)
    : text(bytes.constData(), static_cast<std::size_t>(bytes.size()))
{
    wipe(bytes);
}

Secret::Secret(std::string_view source)
    : text(source)
{}

Secret Secret::ofSize(std::size_t size)
{
    Secret secret;
    secret.text.assign(size, '\0');
    return secret;
}

Secret::Secret(Secret &&other) noexcept
    : Secret()
{
    text.swap(other.text);
    wipe(other.text);
}

Secret &Secret::operator=(Secret &&other) noexcept
{
    if (this != &other) {
        wipe(text);
        text.swap(other.text);
        wipe(other.text);
    }
    return *this;
}

Secret::~Secret()
{
    wipe(text);
}

bool operator==(const Secret &left, const Secret &right)
{
    return left.view() == right.view();
}

bool operator!=(const Secret &left, const Secret &right)
{
    return !(left == right);
}

bool operator==(const Secret &secret, std::string_view text)
{
    return secret.view() == text;
}

bool operator!=(const Secret &secret, std::string_view text)
{
    return !(secret == text);
}

bool operator==(const boost::optional<Secret> &secret, const boost::optional<std::string> &text)
{
    if (!secret || !text) {
        return !secret && !text;
    }
    return *secret == std::string_view(*text);
}

bool operator!=(const boost::optional<Secret> &secret, const boost::optional<std::string> &text)
{
    return !(secret == text);
}

std::ostream &operator<<(std::ostream &out, const Secret &)
{
    return out << "<secret>";
}

} // namespace orvalen::plugin

#include "ui/secret.h"

#include <cstddef>

namespace orvalen::plugin::ui {

namespace {

// Writes through a volatile pointer so that the stores are not dropped as dead.
void overwrite(char *data, std::size_t size) noexcept
{
    volatile char *bytes = data;
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

} // namespace

void wipe(std::string &text) noexcept
{
    text.resize(text.capacity());
    overwrite(text.data(), text.size());
    text.clear();
}

void wipe(QByteArray &bytes) noexcept
{
    if (!bytes.isEmpty() && !bytes.isDetached()) {
        // Shared data belongs to someone else too; dropping our reference is all we can do.
        bytes.clear();
        return;
    }
    overwrite(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

Secret::Secret(std::string &&source)
    : text(source.data(), source.size())
{
    wipe(source);
}

Secret::Secret(QByteArray &&bytes)
    : text(bytes.constData(), static_cast<std::size_t>(bytes.size()))
{
    wipe(bytes);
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

} // namespace orvalen::plugin::ui

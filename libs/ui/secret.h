#pragma once

#include <QByteArray>

#include <string>
#include <string_view>

namespace orvalen::plugin::ui {

/// Overwrites the whole buffer of `text` (its capacity, not only its length) and empties it.
void wipe(std::string &text) noexcept;

/// Overwrites the bytes of `bytes` and empties it.
void wipe(QByteArray &bytes) noexcept;

/// A secret in memory (a PIN, a password) whose bytes are overwritten when it goes away.
/// Move-only; a moved-from secret is empty.
class Secret final
{
public:
    Secret() = default;

    /// Takes the text and wipes the source's buffer.
    explicit Secret(std::string &&text);

    /// Copies the bytes and wipes the source.
    explicit Secret(QByteArray &&bytes);

    Secret(Secret &&other) noexcept;
    Secret &operator=(Secret &&other) noexcept;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret();

    const std::string &value() const { return text; }

    std::string_view view() const { return text; }

private:
    std::string text;
};

} // namespace orvalen::plugin::ui

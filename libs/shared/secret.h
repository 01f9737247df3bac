#pragma once

#include <QByteArray>

#include <boost/optional/optional.hpp>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace orvalen::plugin {

/// Overwrites `size` bytes at `data`; the stores are never dropped as dead.
void wipe(void *data, std::size_t size) noexcept;

/// Overwrites the whole buffer of `text` (its capacity, not only its length) and empties it.
void wipe(std::string &text) noexcept;

/// Overwrites the bytes of `bytes` and empties it.
void wipe(QByteArray &bytes) noexcept;

/// A secret in memory (a PIN, a password, or a buffer that holds them) whose bytes are
/// overwritten whenever it lets them go: on destruction, on assignment and when moved from.
/// Its bytes never move to a new buffer while it holds them. Move-only; a moved-from secret is
/// empty.
class Secret final
{
public:
    Secret() = default;

    /// Takes the text and wipes the source's buffer.
    explicit Secret(std::string &&text);

    /// Copies the bytes and wipes the source.
    explicit Secret(QByteArray &&bytes);

    /// Copies the text; the source stays its owner's to wipe.
    explicit Secret(std::string_view text);

    /// A secret of `size` zero bytes, to be filled in place through `data()`.
    static Secret ofSize(std::size_t size);

    Secret(Secret &&other) noexcept;
    Secret &operator=(Secret &&other) noexcept;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret();

    const std::string &value() const { return text; }

    std::string_view view() const { return text; }

    std::size_t size() const { return text.size(); }

    bool empty() const { return text.empty(); }

    /// The bytes, for filling a secret made by `ofSize`.
    char *data() { return text.data(); }

private:
    std::string text;
};

bool operator==(const Secret &left, const Secret &right);
bool operator!=(const Secret &left, const Secret &right);
bool operator==(const Secret &secret, std::string_view text);
bool operator!=(const Secret &secret, std::string_view text);

/// Whether both are absent, or both present with the same bytes.
bool operator==(const boost::optional<Secret> &secret, const boost::optional<std::string> &text);
bool operator!=(const boost::optional<Secret> &secret, const boost::optional<std::string> &text);

/// Writes "<secret>" and never the bytes, so that no log line or test report shows one.
std::ostream &operator<<(std::ostream &out, const Secret &secret);

} // namespace orvalen::plugin

#pragma once

#include "key_material.h"

#include <memory>
#include <string>

namespace orvalen::plugin::wincrypt::standin {

/// Bytes that hold a key in clear: overwritten when they go out of scope.
class WipedBytes final
{
public:
    explicit WipedBytes(std::string bytes = {})
        : bytes_(std::move(bytes))
    {}

    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;

    ~WipedBytes();

    const std::string &get() const { return bytes_; }

private:
    std::string bytes_;
};

/// How a container's private key file holds its key.
enum class KeyFileForm {
    Encrypted, ///< PKCS#8 PEM encrypted under the container's password
    Sealed,    ///< PKCS#8 DER sealed by the user's data protection
    Clear,     ///< PKCS#8 PEM in clear, as keys without a password were once written
};

KeyFileForm keyFileForm(const std::string &bytes);

/// What a key file holds for `key`: PKCS#8 encrypted under the password when one is given,
/// else PKCS#8 sealed by the user's data protection (AES-256-GCM under the user's key).
/// NTE_FAIL when the user's key cannot be made or read; nothing is written here.
std::string keyFileBytes(const KeyMaterial &key, const std::string *password);

/// The key of a key file in any of its forms. A sealed key that the user's key does not open
/// (that key missing or replaced, or the file changed) raises NTE_KEYSET_ENTRY_BAD; an
/// encrypted key SCARD_W_WRONG_CHV for a wrong or missing password; a clear key is read as it
/// is. Reading writes nothing, not even a missing user key.
std::shared_ptr<KeyMaterial> keyFromFile(const std::string &bytes, const std::string *password);

} // namespace orvalen::plugin::wincrypt::standin

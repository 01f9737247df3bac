#include "key_file.h"

#include "api_error.h"
#include "winapi/dpapi.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace orvalen::plugin::wincrypt::standin {

WipedBytes::~WipedBytes()
{
    if (!bytes_.empty()) {
        OPENSSL_cleanse(&bytes_[0], bytes_.size());
    }
}

KeyFileForm keyFileForm(const std::string &bytes)
{
    if (KeyMaterial::isEncryptedPkcs8(bytes)) {
        return KeyFileForm::Encrypted;
    }
    if (bytes.find("-----BEGIN PRIVATE KEY-----") != std::string::npos) {
        return KeyFileForm::Clear;
    }
    return KeyFileForm::Sealed;
}

std::string keyFileBytes(const KeyMaterial &key, const std::string *password)
{
    if (password != nullptr) {
        return key.toPkcs8(password);
    }
    const WipedBytes der(key.toPkcs8Der());
    try {
        return winapi::protectData(der.get());
    } catch (const std::runtime_error &) {
        fail(NTE_FAIL);
    }
}

std::shared_ptr<KeyMaterial> keyFromFile(const std::string &bytes, const std::string *password)
{
    if (keyFileForm(bytes) != KeyFileForm::Sealed) {
        return KeyMaterial::fromPkcs8(bytes, password);
    }
    auto opened = winapi::unprotectData(bytes);
    if (!opened) {
        fail(NTE_KEYSET_ENTRY_BAD);
    }
    const WipedBytes der(std::move(*opened));
    try {
        return KeyMaterial::fromPkcs8Der(der.get());
    } catch (const ApiError &) {
        fail(NTE_KEYSET_ENTRY_BAD);
    }
}

} // namespace orvalen::plugin::wincrypt::standin

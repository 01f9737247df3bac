#pragma once

#include "key_material.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <memory>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// A key container on disk: containers/<storage>/<name>/ with, per key spec, the private key
/// as PKCS#8 ("exchange.key", "signature.key"; encrypted PEM when the container has a password,
/// else sealed by the user's data protection), the public key as DER ("exchange.pub") so that
/// it can be read without the password, and the certificate stored with the key
/// ("exchange.cer"). A key once written in clear PEM is read as it is and sealed at the
/// container's next write.
class KeyContainer final
{
public:
    /// The folder of a provider storage's containers.
    static boost::filesystem::path storageFolder(const std::string &storage);

    /// The names of the containers of a storage, sorted.
    static std::vector<std::string> list(const std::string &storage);

    /// An existing container; NTE_BAD_KEYSET when there is none of that name.
    static KeyContainer open(const std::string &storage, const std::string &name);

    /// A new container; NTE_EXISTS when one of that name exists.
    static KeyContainer create(const std::string &storage, const std::string &name);

    /// Removes a container and its keys; NTE_BAD_KEYSET when there is none.
    static void remove(const std::string &storage, const std::string &name);

    const std::string &name() const { return name_; }

    bool hasKey(DWORD keySpec) const;

    /// Whether any key of the container is stored encrypted.
    bool isProtected() const;

    /// Whether the key of a spec is stored encrypted (opened only with the password).
    bool isKeyProtected(DWORD keySpec) const;

    /// Whether the container holds any key.
    bool isEmpty() const;

    /// The public key; NTE_NO_KEY when the key spec has none.
    std::shared_ptr<KeyMaterial> publicKey(DWORD keySpec) const;

    /// The private key, decrypted with the password when it is stored encrypted
    /// (SCARD_W_WRONG_CHV for a wrong or missing password), opened with the user's key when
    /// sealed (NTE_KEYSET_ENTRY_BAD when that key does not open it). A private key that is
    /// not the one of the container's public key (either file replaced by another key's)
    /// raises NTE_BAD_PUBLIC_KEY: it never signs in that public key's name.
    std::shared_ptr<KeyMaterial> privateKey(DWORD keySpec, const std::string *password) const;

    /// Stores a key under the key spec, encrypted when a password is given and sealed
    /// otherwise, and drops the certificate stored with the key it replaces.
    void storeKey(DWORD keySpec, const KeyMaterial &key, const std::string *password) const;

    /// The DER certificate stored with the key; empty when none.
    std::string certificate(DWORD keySpec) const;

    void storeCertificate(DWORD keySpec, const std::string &der) const;

private:
    KeyContainer(boost::filesystem::path folder, std::string name);

    boost::filesystem::path file(DWORD keySpec, const char *extension) const;
    /// A key file's bytes; NTE_NO_KEY when it is gone.
    std::string keyFile(DWORD keySpec, const char *extension) const;

    /// Seals the keys kept in clear PEM, but the one of `except`, before the container is
    /// written.
    void sealClearKeys(DWORD except) const;

    boost::filesystem::path folder_;
    std::string name_;
};

} // namespace orvalen::plugin::wincrypt::standin

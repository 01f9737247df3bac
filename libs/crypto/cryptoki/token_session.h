#pragma once

#include "crypto/cryptoki/pkcs11.h"
#include "crypto/cryptoki/resource_cleaner.h"

#include <boost/shared_ptr.hpp>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace orvalen::plugin::cryptoki {

class ICryptoki;
struct Device;

/// One PKCS#11 session on a token slot, opened read-write and serial, closed on every way
/// out by a cleaner armed before the open (never for handle 0). Keeps its library loaded.
/// Any failure of `C_OpenSession` raises `CryptokiException`.
class TokenSession final
{
public:
    TokenSession(boost::shared_ptr<ICryptoki> library, CK_SLOT_ID slot);
    TokenSession(const TokenSession &) = delete;
    TokenSession &operator=(const TokenSession &) = delete;

    /// Searches reach at most this many objects.
    static constexpr CK_ULONG maxObjects = 128;

    CK_SESSION_HANDLE handle() const { return handle_; }

    ICryptoki &library() const { return *library_; }

    /// The objects matching `attributes` (at most `maxObjects`); a search that cannot begin
    /// raises its result, and fatal results of the search raise.
    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> attributes) const;

    /// One attribute's bytes in two passes: the length (a fatal result, or one saying that the
    /// token or session is gone, raises; another non-fatal one gives empty bytes), then the
    /// value (every failure raises).
    std::string attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;

private:
    boost::shared_ptr<ICryptoki> library_;
    CK_SESSION_HANDLE handle_ = 0;
    ResourceCleaner closer;
};

/// Template entries for searches: an object class, and a byte value (both kept by the caller).
inline CK_ATTRIBUTE classAttribute(const CK_ULONG &objectClass)
{
    return {CKA_CLASS, const_cast<CK_ULONG *>(&objectClass), sizeof objectClass};
}

inline CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, const std::string &bytes)
{
    return {type, const_cast<char *>(bytes.data()), static_cast<CK_ULONG>(bytes.size())};
}

/// The library of the device's token; CryptoException 30043 when there is none now.
boost::shared_ptr<ICryptoki> deviceLibrary(const Device *device);

/// A certificate's key pair on the token.
struct TokenKeyPair
{
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
};

/// Logs the session in through the PIN prompt of `device` (CryptoException 30017 when no PIN
/// was accepted), then finds the key pair of `certificate`: the public key by its exact
/// value (30002 when the token shows no public key at all, `noMatchingKey` when none
/// matches) and the private key with that key's CKA_ID (30001). The caller arms the logout
/// before the call, so a failed login is logged out too.
TokenKeyPair loginAndFindKeyPair(const Device &device,
                                 const TokenSession &session,
                                 const ::X509 *certificate,
                                 int noMatchingKey);

/// Raises `CryptokiException` for a fatal result.
void raiseIfFatal(CK_RV rv);

/// Raises `CryptokiException` for every result but `CKR_OK`.
void raiseUnlessOk(CK_RV rv);

} // namespace orvalen::plugin::cryptoki

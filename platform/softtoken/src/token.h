#pragma once

#include "key_material.h"
#include "token_config.h"
#include "token_object.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvalen::plugin::softtoken {

/// One token in one slot: its description and PIN state (token.conf), its objects (one file
/// each) and, while a user or the security officer is logged in, the key-encryption key that
/// opens its private keys. Not thread-safe: the module serialises every call.
class Token final
{
public:
    /// Reads the token of a slot; null when its token.conf is missing or malformed. Object
    /// files that cannot be read are skipped.
    static std::unique_ptr<Token> load(unsigned long slot);

    /// Reads only the description of the token in a slot; false when there is none.
    static bool readConfig(unsigned long slot, TokenConfig &config);

    /// Writes a new token into a slot (replacing one that is there) with a fresh
    /// key-encryption key wrapped under both PINs. False when a field or PIN is refused or
    /// the files cannot be written.
    static bool create(unsigned long slot,
                       TokenConfig config,
                       const std::string &soPin,
                       const std::string &userPin);

    ~Token();
    Token(const Token &) = delete;
    Token &operator=(const Token &) = delete;

    unsigned long slot() const { return slot_; }

    const TokenConfig &config() const { return config_; }

    /// Re-reads the PIN counters and wrapped keys from the file, where another process may
    /// have changed them; false when the file cannot be read.
    bool reloadCounters();

    /// CK_TOKEN_INFO of the token; the session counts are the caller's.
    void info(CK_TOKEN_INFO &info) const;

    /// The CKF_* flags of CK_TOKEN_INFO, with the PIN counters of the file.
    CK_FLAGS flags() const;

    /// Checks a PIN against the counters kept in the file (re-read first, so processes that
    /// share the token share its counters): CKR_PIN_LOCKED with no tries left,
    /// CKR_PIN_INCORRECT (one try used) for a wrong PIN, else CKR_OK and the user is logged in.
    /// `fromPad`: C_Login gave no PIN (null, length 0); on a protected-path token the PIN pad
    /// logs the user in, on others it counts as a wrong PIN.
    CK_RV login(CK_USER_TYPE user, const std::string &pin, bool fromPad = false);

    /// Resets the user PIN's counter (unlocks it); the security officer must be logged in.
    CK_RV unlockUser();

    /// Forgets the key-encryption key.
    void logout();

    /// Who is logged in: CKU_USER, CKU_SO, or (CK_USER_TYPE)-1 for nobody.
    CK_USER_TYPE loggedIn() const { return loggedIn_; }

    /// Sets the user PIN and unlocks it; the security officer must be logged in.
    CK_RV initPin(const std::string &pin);

    /// Changes the PIN of the logged-in security officer, else the user's; the old PIN is
    /// checked (and counted) as by login.
    CK_RV setPin(const std::string &oldPin, const std::string &newPin);

    /// Objects by handle, token objects and this process's session objects alike.
    const std::map<CK_OBJECT_HANDLE, std::shared_ptr<TokenObject>> &objects() const
    {
        return objects_;
    }

    /// The object of a handle, or null.
    std::shared_ptr<TokenObject> object(CK_OBJECT_HANDLE handle) const;

    /// Adds an object; a token object (empty owner) is written to its own file first.
    /// Returns its handle, or 0 when the file cannot be written.
    CK_OBJECT_HANDLE add(std::shared_ptr<TokenObject> object);

    /// Adds a key pair whose private key is sealed under the key-encryption key (a user must
    /// be logged in). Both objects get the same owner rules as `add`. False on failure.
    bool addKeyPair(EVP_PKEY *key,
                    std::shared_ptr<TokenObject> publicKey,
                    std::shared_ptr<TokenObject> privateKey,
                    CK_OBJECT_HANDLE &publicHandle,
                    CK_OBJECT_HANDLE &privateHandle);

    /// Rewrites a token object's file after a change.
    bool save(const TokenObject &object) const;

    /// Removes an object (and its file); false when the file cannot be removed.
    bool destroy(CK_OBJECT_HANDLE handle);

    /// Removes the session objects of a session.
    void dropSessionObjects(CK_SESSION_HANDLE session);

    /// The private key of a private-key object, opened with the key-encryption key; null when
    /// nobody is logged in or the sealed key does not open.
    Pkey privateKey(const TokenObject &object) const;

    /// Whether a private key whose public half is `publicDer` belongs to the object that
    /// holds it: the object's own public half, and the public key objects of its CKA_ID when
    /// the token has any.
    bool isKeyOfItsPair(const TokenObject &object, const std::string &publicDer) const;

    /// Reads object files that appeared since the token was loaded (written by another
    /// process) and drops those whose files are gone.
    void refresh();

private:
    explicit Token(unsigned long slot);

    bool saveConfig() const;
    std::string folder() const;

    unsigned long slot_;
    TokenConfig config_;
    std::map<CK_OBJECT_HANDLE, std::shared_ptr<TokenObject>> objects_;
    CK_USER_TYPE loggedIn_ = static_cast<CK_USER_TYPE>(-1);
    std::string kek_;
};

} // namespace orvalen::plugin::softtoken

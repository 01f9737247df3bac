#pragma once

#include "softtoken/softtoken.h"

#include <string>

namespace orvalen::plugin::softtoken {

/// The description of one token as its token.conf file holds it: what CK_TOKEN_INFO shows,
/// the PIN counters, and the token's key-encryption key wrapped under each PIN. No PIN is
/// kept: a PIN is right when it unwraps its copy of the key.
struct TokenConfig final
{
    std::string model;
    std::string label;
    std::string serial;
    std::string manufacturer;
    CK_VERSION hardware{1, 0};
    CK_VERSION firmware{1, 0};
    unsigned long userMaxTries = 10;
    unsigned long userTriesLeft = 10;
    unsigned long soMaxTries = 10;
    unsigned long soTriesLeft = 10;
    /// A PIN pad: CKF_PROTECTED_AUTHENTICATION_PATH is set and C_Login without a PIN logs in.
    bool protectedPath = false;
    /// Text fields padded with NULs instead of blanks.
    bool nulPadding = false;
    /// On a PIN-pad token, the secret the pad holds and the key-encryption key wrapped under it.
    std::string padSecret;
    std::string padWrap;
    /// Salt and sealed key-encryption key under the user PIN; empty before C_InitPIN.
    std::string userWrap;
    /// The same under the security officer's PIN.
    std::string soWrap;

    std::string serialize() const;

    /// Reads the file form; false when a line is malformed or a required field is missing.
    static bool parse(const std::string &text, TokenConfig &config);

    /// The manufacturer a model is shown with ("Aktiv Co." for Rutoken and so on).
    static std::string manufacturerOf(const std::string &model);

    /// Checks a text for a blank-padded CK_TOKEN_INFO field: at most `size` bytes of UTF-8,
    /// no control character.
    static bool isFieldText(const std::string &text, std::size_t size);
};

} // namespace orvalen::plugin::softtoken

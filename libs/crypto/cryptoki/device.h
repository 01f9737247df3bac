#pragma once

#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/pkcs11.h"

#include <boost/shared_ptr.hpp>

namespace orvalen::plugin::cryptoki {

/// The record of the token in `slot`, read through `token->cryptoki()`: label, serial and
/// model of its token information as UTF-8 without trailing blanks and NULs, the library's
/// display name as alias, "<model> <serial>" as id and the versions as "major.minor". A
/// token or slot that has gone (`CKR_TOKEN_NOT_PRESENT`, `CKR_SLOT_ID_INVALID`) leaves the
/// record of a zero-filled information (a model that matches no supported one); every other
/// failure raises `CryptokiException`. Raises `CryptoException` 30043 when the token has no
/// library now.
boost::shared_ptr<Device> makeDevice(const module::IToken *token, CK_SLOT_ID slot);

} // namespace orvalen::plugin::cryptoki

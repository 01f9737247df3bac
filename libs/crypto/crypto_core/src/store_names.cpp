/*
 * Lists the lower-case system store names, the same eight that key storeDisplayNames.
 */
#include "crypto/crypto_core/vocabulary.h"

namespace orvalen::plugin::crypto {

const std::set<std::string> systemStoreNames{
    "my",
    "root",
    "authroot",
    "disallowed",
    "addressbook",
    "trustedpeople",
    "trustedpublisher",
    "ca",
};

} // namespace orvalen::plugin::crypto

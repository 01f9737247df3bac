/*
 * Maps lower-case system store names to a Latin name and a Russian phrase; the phrases stand in
 * the genitive, ready to follow a noun, and the "ca" key differs from its Latin name,
 * "CertificateAuthority".
 */
#include "crypto/crypto_core/vocabulary.h"

namespace orvalen::plugin::crypto {

const std::map<std::string, StoreDisplayName> storeDisplayNames{
    {"my", {"My", "личных сертификатов"}},
    {"root", {"Root", "доверенного корневого центра сертификации"}},
    {"authroot", {"AuthRoot", "сторонних центров сертификации (ЦС)"}},
    {"disallowed", {"Disallowed", "отозванных сертификатов"}},
    {"addressbook", {"AddressBook", "других пользователей"}},
    {"trustedpeople", {"TrustedPeople", "непосредственно доверенных лиц и ресурсов"}},
    {"trustedpublisher", {"TrustedPublisher", "непосредственно доверенных издателей"}},
    {"ca", {"CertificateAuthority", "промежуточных центров сертификации"}},
};

} // namespace orvalen::plugin::crypto

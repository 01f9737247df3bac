#pragma once

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/forward.h"
#include "crypto/crypto_core/signature.h"
#include "crypto/crypto_core/signed_attribute.h"
#include "shared/file_info.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

#include <set>
#include <string>
#include <vector>

namespace orvalen::plugin::crypto {

namespace tools {

/// Replaces the text, or each text, by its canonical value (`CryptoVocabulary`). The set
/// form rebuilds the set, so two aliases of one value become one element.
void resolveAliases(std::string &text);
void resolveAliases(std::set<std::string> &texts);
void resolveAliases(std::vector<std::string> &texts);

/// The certificate a request gives as a document, as the named store (default "my") holds
/// it, or as parsed when no store holds it. Null for a document without content and path;
/// CryptoException 30014 for an empty document or when the system refuses it.
boost::shared_ptr<ICertificate> certificate(const boost::weak_ptr<Session> &session,
                                            const FileInfo &document,
                                            boost::string_view storeName);

/// The digest OID that goes with a public-key algorithm OID.
std::string hashAlgorithm(const std::string &keyAlgorithm);

/// The checked signed attributes of a signing request. Throws CryptoException: 30050 for
/// an unknown value type or one the attribute does not allow, 30051 for an attribute given
/// twice, 30049 for a name that is neither known nor an OID or that names an attribute the
/// signature writes itself, 30048 for an octet string that is not hexadecimal bytes.
std::vector<SignedAttribute> signedAttributes(const format::Signature &request);

/// Sets a CryptoAPI certificate's friendly name; false for any other certificate.
bool setFriendlyName(const boost::shared_ptr<ICertificate> &certificate, boost::string_view name);

/// Whether the text is not empty and made of the digits 0 to 9 only.
bool isNumber(boost::string_view text);

/// Whether the certificate names a non-empty key container.
bool hasContainer(const boost::shared_ptr<ICertificate> &certificate);

/// Whether the time lies strictly between the certificate's notBefore and notAfter.
bool isValidAt(const boost::shared_ptr<ICertificate> &certificate,
               const boost::posix_time::ptime &time);

} // namespace tools

/// Attaches the text to the error as its `Message_` and records it as the last error's
/// extra text; answers the error for throwing.
exception::CryptoException attachMessage(exception::CryptoException error, const std::string &text);

} // namespace orvalen::plugin::crypto

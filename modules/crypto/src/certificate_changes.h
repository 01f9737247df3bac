#pragma once

#include "crypto/crypto_core/forward.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace orvalen::plugin::module {

/// The checks of a store name (Windows-1251) that is to change: CryptoException 30013 for an
/// empty name, 30026 (the name attached) for a store of trusted roots and publishers.
void checkStoreName(boost::string_view store);

/// Installs the certificate into the store (UTF-8 name: a token is named as it holds its
/// names; CryptoException 30010 for a name that is not UTF-8 text or that Windows-1251, the
/// registry's names, cannot write) and, unless `container` is empty, first binds it to the
/// container of its key: the one csr.db recorded for its public key, else the one the
/// installer finds ("auto" or a name). Answers the container used (UTF-8), empty when only
/// the store was written.
std::string addCertificate(const boost::weak_ptr<Session> &session,
                           const boost::shared_ptr<crypto::ICertificate> &certificate,
                           boost::string_view store,
                           boost::string_view container,
                           boost::string_view friendlyName);

/// Removes the certificate from the store (Windows-1251 name); answers "true". The key
/// container is never touched.
std::string deleteCertificate(const boost::weak_ptr<Session> &session,
                              const boost::shared_ptr<crypto::ICertificate> &certificate,
                              boost::string_view store);

} // namespace orvalen::plugin::module

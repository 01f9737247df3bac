#pragma once

#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/forward.h"
#include "crypto/crypto_core/provider_less.h"
#include "crypto/cryptoki/token_info.h"
#include "shared/message.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

#include <map>
#include <set>
#include <string>

namespace orvalen::plugin::module {

/// Member name to pattern (listing filters) or to text (a record's field texts).
using FieldMap = std::map<std::string, std::string>;

/// The certificates of the named store (every known store when empty) that pass the
/// request's options ("container", "provider", "cert_validity") and the field patterns.
/// CryptoException 30054 with "no_certificates" on, store "my" and nothing found.
std::set<boost::shared_ptr<crypto::ICertificate>>
certificates(const boost::weak_ptr<Session> &session,
             const boost::shared_ptr<format::Message> &request,
             const FieldMap &patterns,
             boost::string_view storeName);

/// The field texts of the store's copy of the certificate (store "my" when empty), else of
/// the certificate as given; all members for an empty name set.
FieldMap certificateFields(const boost::weak_ptr<Session> &session,
                           const boost::shared_ptr<crypto::ICertificate> &certificate,
                           boost::string_view storeName,
                           const std::set<std::string> &names);

/// The known providers whose field texts pass the patterns.
crypto::ProviderSet providers(const boost::weak_ptr<Session> &session, const FieldMap &patterns);

/// The records of the token devices named by `store` (UTF-8; all when empty, after dropping
/// the token caches) whose field texts pass the patterns. With no store, a token whose objects
/// cannot be read is left out, logged; with a store, its error is raised.
std::set<cryptoki::TokenInfo>
tokens(const boost::weak_ptr<Session> &session, const FieldMap &patterns, boost::string_view store);

} // namespace orvalen::plugin::module

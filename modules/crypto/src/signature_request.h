#pragma once

#include "crypto/crypto_core/result_records.h"
#include "crypto/crypto_core/signature.h"
#include "shared/message.h"
#include "ui/show_visualization_dialog.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace orvalen::plugin {
class Session;
}

namespace orvalen::plugin::module::internal {

/// Resolves the aliases of a request's XML blocks (its own and those of `filesSignParams`).
void resolveXmlAliases(crypto::format::Signature &request);

/// Checks a signature request before anything is signed: the provider, the per-document
/// parameters, every document, the document and reply size limits and the signature type.
/// Raises the first failure; touches no key, dialog or file.
void checkSignatureRequest(const boost::weak_ptr<Session> &session,
                           const crypto::format::Signature &request);

/// The method function of "signature" (asV2 false: the reply is the array of signature
/// documents) and "signatureV2" (the object with the signer's certificate): reads and checks
/// the request, then signs directly or through the signing dialog when
/// "visualization.persistent" is given and reads as false.
std::string signature(const boost::weak_ptr<Session> &session,
                      const boost::shared_ptr<format::Message> &message,
                      bool asV2,
                      const ui::VisualizationServices &services);

/// The reply text of a signing result in the form `asV2` selects.
std::string signatureReply(const crypto::format::SignatureResponse &result, bool asV2);

} // namespace orvalen::plugin::module::internal

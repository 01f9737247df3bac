#pragma once

#include "crypto/crypto_core/result_records.h"
#include "crypto/crypto_core/signature.h"
#include "shared/message.h"
#include "shared/pending_files.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace orvalen::plugin {
class Session;
}

namespace orvalen::plugin::module {

/// The most bytes a document signed as `type` may hold: 100 MiB for a signature that carries
/// the document, no limit for "detached". The request check applies it to the size before
/// signing, the signing to the bytes as they are read.
std::uint64_t documentLimit(const std::string &type);

/// Signs every document of a checked signature request with its certificate and answers the
/// signatures (in request order) and the signer's description. The documents are signed last
/// to first; the request's files list is reversed in place, so each call needs its own
/// record. Signature files beside the documents appear only when every document was signed;
/// a request where one would replace one of its documents or another of its signature files
/// is refused with 20024 naming that file before anything is signed. A document found longer
/// than its `documentLimit` while it is read (a file that grows meanwhile) is refused with
/// 20021, with nothing written.
/// The message gives the "cert_validity" and "certificate_chain" options of its profile.
boost::shared_ptr<crypto::format::SignatureResponse>
createSignature(const boost::weak_ptr<Session> &session,
                const boost::shared_ptr<format::Message> &message,
                const boost::shared_ptr<crypto::format::Signature> &signature);

/// The signatures of a request whose files are not yet in their places.
struct UncommittedSignatures
{
    boost::shared_ptr<crypto::format::SignatureResponse> response;
    /// The signature files, waiting beside their targets: `commitOutputs` puts them in place,
    /// dropping them leaves every target as it was.
    std::unique_ptr<PendingFiles> files;
};

/// `createSignature` without the last step: the signature files wait for the caller, who
/// commits them once the request is answered with success (the signing dialog, when it is
/// accepted) and drops them otherwise.
UncommittedSignatures
createUncommittedSignature(const boost::weak_ptr<Session> &session,
                           const boost::shared_ptr<format::Message> &message,
                           const boost::shared_ptr<crypto::format::Signature> &signature);

} // namespace orvalen::plugin::module

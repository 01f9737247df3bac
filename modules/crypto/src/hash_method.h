#pragma once

#include "crypto/crypto_core/forward.h"
#include "crypto/crypto_core/result_records.h"
#include "shared/file_info.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

namespace orvalen::plugin::module {

/// The digest of the document. The algorithm defaults to the certificate's digest OID, then
/// to GOST R 34.11-2012 (256 bits). GOST digests are computed by the best candidate provider
/// (the certificate's own when `provider` is empty and it lists the algorithm, else the known
/// providers whose name contains `provider`) and written in upper-case hex; the word-named
/// ones in process, in lower-case hex. The document is read in blocks; a read failure gives
/// ApplicationException 20009 with its path, never the digest of what was read.
/// Thread-safe: the signing dialog calls it as well as the method.
boost::shared_ptr<crypto::format::HashResponse>
hash(const boost::weak_ptr<Session> &session,
     const boost::shared_ptr<crypto::ICertificate> &certificate,
     const FileInfo &file,
     boost::string_view provider,
     boost::string_view algorithm);

} // namespace orvalen::plugin::module

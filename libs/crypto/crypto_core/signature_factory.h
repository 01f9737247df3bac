#pragma once

#include "crypto/crypto_core/forward.h"
#include "crypto/crypto_core/signature.h"
#include "crypto/crypto_core/verify_signature.h"
#include "shared/file_info.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <functional>
#include <istream>
#include <memory>
#include <sstream>
#include <string>

namespace orvalen::plugin::crypto {

/// The five functions one back end offers for one signature type: the signing certificate,
/// the signer, the post-processor (time stamping), the verifier and the output file name.
/// The CryptoAPI and token back ends fill them in their constructors.
struct SignatureFactory
{
    /// Signs data with a certificate's key; answers the signature.
    class Creator
    {
    public:
        virtual ~Creator() = default;
        virtual std::unique_ptr<std::stringstream>
        operator()(const boost::shared_ptr<ICertificate> &certificate,
                   std::istream &data) const = 0;

        /// The same signature written into `out` as it is made, for a signature that need
        /// not be held whole before it goes on; false when no signature was made. A write
        /// that fails leaves `out` failed. By default the answer of `operator()`, copied.
        virtual bool write(const boost::shared_ptr<ICertificate> &certificate,
                           std::istream &data,
                           std::ostream &out) const;

    protected:
        /// What `write` makes, collected in a stream (null when it made nothing): the
        /// `operator()` of a creator whose own work is `write`.
        std::unique_ptr<std::stringstream>
        collected(const boost::shared_ptr<ICertificate> &certificate, std::istream &data) const;
    };

    /// Turns a creator's output into the final signature.
    class Transformer
    {
    public:
        virtual ~Transformer() = default;
        virtual std::unique_ptr<std::stringstream> operator()(const Creator &creator,
                                                              std::istream &signature) const = 0;
    };

    /// Checks a signature; `data` is given for a detached signature, null otherwise.
    class Validator
    {
    public:
        virtual ~Validator() = default;
        virtual bool operator()(const boost::shared_ptr<ICertificate> &certificate,
                                std::istream &signature,
                                std::istream *data) const = 0;
    };

    virtual ~SignatureFactory() = default;

    std::function<boost::shared_ptr<ICertificate>(const FileInfo &, const std::string &)>
        certificate;
    std::function<std::unique_ptr<Creator>(const format::Signature &)> creator;
    std::function<std::unique_ptr<Transformer>(const format::Signature &)> transformer;
    std::function<std::unique_ptr<Validator>(const format::VerifySignature &)> validator;
    std::function<std::string(const FileInfo &)> fileName;

    /// The factory of the back end that serves the request's provider: CryptoAPI when no
    /// provider is named or a CSP's name matches it, else the token of that name. Never
    /// null; CryptoException 30004 when no back end takes the request.
    static std::unique_ptr<SignatureFactory> create(const boost::weak_ptr<Session> &session,
                                                    const format::Signature &request);
    static std::unique_ptr<SignatureFactory> create(const boost::weak_ptr<Session> &session,
                                                    const format::VerifySignature &request);
};

} // namespace orvalen::plugin::crypto

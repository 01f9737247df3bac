/*
 * Gives tests a crypto provider whose one working operation is hash(); its other queries return
 * empty or fixed values. Each hash() call is recorded in requests, and then the digest object
 * comes from makeBoundHash, from makeHash, or by default from an OpenSSL digest looked up by OID.
 * A test sets the two callbacks before the code under test asks for a hash, and reads requests and
 * the digest's read counter afterwards.
 */
#pragma once

#include "crypto/crypto_core/i_hash.h"
#include "crypto/crypto_core/i_provider.h"

#include <boost/make_shared.hpp>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <functional>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvalen::plugin::xml::testing {

/// A digest computed with OpenSSL for the algorithm OID it was made for.
class OpenSslHash final : public crypto::IHash
{
public:
    // The argument 1 makes OBJ_txt2obj accept dotted numbers only: "2.16.840.1.101.3.4.2.1" gives
    // SHA-256, while the name "SHA256" is refused. The object is freed before the check, so the
    // throw leaks nothing, and freeing null does no harm.
    explicit OpenSslHash(const std::string &oid)
    {
        ASN1_OBJECT *object = OBJ_txt2obj(oid.c_str(), 1);
        md_ = object ? EVP_get_digestbyobj(object) : nullptr;
        ASN1_OBJECT_free(object);
        if (!md_) {
            throw std::invalid_argument("no digest for " + oid);
        }
    }

    // Returns the raw digest bytes, not hex. They may include zeros, so the string is built with
    // an explicit length.
    std::string create(std::istream &data) override
    {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, md_, nullptr);
        char buffer[4096];
        // The last short block sets failbit, yet gcount() still tells how much arrived, so it is
        // hashed too. For 10,000 bytes the blocks are 4096, 4096 and 1808, and reads grows by 3;
        // an empty stream adds none.
        while (data.read(buffer, sizeof buffer) || data.gcount() > 0) {
            EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(data.gcount()));
            ++reads;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        return std::string(reinterpret_cast<const char *>(digest), length);
    }

    std::string sign() override { return {}; }

    bool verify(boost::string_view) override { return false; }

    // Adds up over all create() calls on this object and is not reset between them.
    int reads = 0;

private:
    // Points into OpenSSL's own digest table, so it is not freed here.
    const EVP_MD *md_ = nullptr;
};

/// A provider that only makes hashes, remembering what it was asked for.
class FakeProvider final : public crypto::IProvider
{
public:
    boost::optional<std::string> description() const override { return boost::none; }

    boost::optional<std::string> family() const override { return boost::none; }

    std::set<boost::shared_ptr<crypto::IProvider>>
    providers(const boost::weak_ptr<Session> &) const override
    {
        return {};
    }

    std::set<std::wstring> containers() const override { return {}; }

    std::set<std::string> algorithms() const override { return {}; }

    std::set<boost::shared_ptr<crypto::ICertificate>> certificates() const override { return {}; }

    boost::shared_ptr<crypto::IPublicKey> publicKey() const override { return {}; }

    boost::shared_ptr<cryptoki::Device> device() const override { return {}; }

    boost::shared_ptr<crypto::ICertificate>
    findCertificate(const boost::shared_ptr<crypto::ICertificate> &) const override
    {
        return {};
    }

    boost::shared_ptr<crypto::IHash>
    hash(const boost::shared_ptr<crypto::ICertificate> &certificate,
         boost::string_view algorithm) const override
    {
        // Recorded before any maker runs, so a request is kept even when the maker throws, as
        // OpenSslHash does for an unknown OID.
        requests.push_back({certificate.get(), std::string(algorithm)});
        if (makeBoundHash) {
            return makeBoundHash(certificate, std::string(algorithm));
        }
        if (makeHash) {
            return makeHash(std::string(algorithm));
        }
        return boost::make_shared<OpenSslHash>(std::string(algorithm));
    }

    // The interface returns references, so the value has to live in a member rather than in a
    // temporary.
    const int &type() const override { return type_; }

    const std::wstring &name() const override { return name_; }

    boost::optional<std::wstring> container(const crypto::ICertificate &) const override
    {
        return boost::none;
    }

    boost::optional<std::wstring> boundContainer() const override { return boost::none; }

    boost::optional<std::wstring> version() const override { return boost::none; }

    struct Request
    {
        /// Kept by address only: a certificate that names this provider owns it, and a
        /// shared copy here would keep both alive for ever.
        const crypto::ICertificate *certificate;
        std::string algorithm;
    };

    // Requests in call order. Mutable because hash() is const in the interface but still has to
    // record.
    mutable std::vector<Request> requests;

    /// Makes the hash objects when set; OpenSSL digests by OID otherwise.
    std::function<boost::shared_ptr<crypto::IHash>(const std::string &)> makeHash;
    /// Makes the hash objects from the certificate and the OID when set; wins over makeHash.
    std::function<boost::shared_ptr<crypto::IHash>(const boost::shared_ptr<crypto::ICertificate> &,
                                                   const std::string &)>
        makeBoundHash;

private:
    int type_ = 0;
    std::wstring name_ = L"fake";
};

} // namespace orvalen::plugin::xml::testing

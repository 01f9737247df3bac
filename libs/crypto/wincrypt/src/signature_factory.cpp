/*
 * Turns the name of a signature type into the callables that find a certificate, make the creator,
 * transformer and validator, and name the signature file. The attached and detached types are put
 * together here. The xmldsig type takes its makers from a process-wide slot, so
 * setXmlSignatureMakers must run before a factory of that type is constructed. An unknown type
 * throws.
 */
#include "crypto/wincrypt/signature_factory.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/ssl/cades_t.h"
#include "crypto/wincrypt/signature_creator.h"
#include "crypto/wincrypt/signature_validator.h"

#include <boost/filesystem/path.hpp>
#include <boost/throw_exception.hpp>

#include <mutex>

namespace orvalen::plugin::wincrypt {

namespace {

constexpr int kTypeNotFound = 30009;

std::string extension(const FileInfo &document)
{
    return boost::filesystem::path(document.path).extension().string();
}

std::mutex &xmlMakersMutex()
{
    // A local static is built on first use, so the slot can be filled even while other files'
    // globals are being initialised.
    static std::mutex mutex;
    return mutex;
}

XmlSignatureMakers &xmlMakers()
{
    static XmlSignatureMakers makers;
    return makers;
}

} // namespace

void setXmlSignatureMakers(XmlSignatureMakers makers)
{
    // The set is replaced whole under the lock. Factories built earlier keep the makers they
    // copied.
    const std::lock_guard<std::mutex> lock(xmlMakersMutex());
    xmlMakers() = std::move(makers);
}

SignatureFactory::SignatureFactory(boost::string_view type)
{
    certificate = [](const FileInfo &document, const std::string &store) {
        return crypto::tools::certificate({}, document, store);
    };
    if (type == "xmldsig") {
        XmlSignatureMakers makers;
        {
            // Only the copy needs the lock; the registered set stays intact for the next factory.
            const std::lock_guard<std::mutex> lock(xmlMakersMutex());
            makers = xmlMakers();
        }
        if (!makers.creator || !makers.transformer || !makers.validator) {
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kTypeNotFound));
        }
        creator = std::move(makers.creator);
        // The registered maker runs only for requests that need a timestamp; for others the null
        // result means there is nothing to transform.
        transformer = [make =
                           std::move(makers.transformer)](const crypto::format::Signature &request)
            -> std::unique_ptr<crypto::SignatureFactory::Transformer> {
            return request.timestamp.required() ? make(request) : nullptr;
        };
        validator = std::move(makers.validator);
        // For "report.xml" this gives ".sgn.xml", as the extension comes with its dot.
        fileName = [](const FileInfo &document) { return ".sgn" + extension(document); };
        return;
    }
    const bool attached = type == "attached";
    if (!attached && type != "detached") {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kTypeNotFound));
    }
    // The flag is captured by value because the callable outlives this constructor.
    creator = [attached](const crypto::format::Signature &request)
        -> std::unique_ptr<crypto::SignatureFactory::Creator> {
        auto attributes = crypto::tools::signedAttributes(request);
        if (attached) {
            return std::make_unique<binary::attached::Creator>(std::move(attributes));
        }
        return std::make_unique<binary::detached::Creator>(std::move(attributes));
    };
    transformer = [](const crypto::format::Signature &request)
        -> std::unique_ptr<crypto::SignatureFactory::Transformer> {
        if (!request.timestamp.required()) {
            return nullptr;
        }
        // An empty address is passed on as none, so the transformer can tell that the request
        // named no server.
        boost::optional<std::string> url;
        if (!request.timestamp.tsaUrl.empty()) {
            url = request.timestamp.tsaUrl;
        }
        return std::make_unique<ssl::cadest::binary::Transformer>(url);
    };
    validator = [](const crypto::format::VerifySignature &)
        -> std::unique_ptr<crypto::SignatureFactory::Validator> {
        return std::make_unique<binary::Validator>();
    };
    fileName = [attached](const FileInfo &document) {
        // "report.pdf" gives ".pdf.p7s" when attached and ".pdf.sig" when detached; a name without
        // an extension gives the suffix alone.
        return extension(document) + (attached ? ".p7s" : ".sig");
    };
}

} // namespace orvalen::plugin::wincrypt

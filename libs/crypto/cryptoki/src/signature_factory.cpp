/*
 * Sets up, for a signature type, the four callables a signing goes through: finding the
 * certificate, creating the signature, transforming it for a timestamp and naming the file. The
 * constructor knows "xmldsig", "attached" and "detached" and throws for other types. The XML
 * makers come from outside through `setXmlSignatureMakers` and sit in a process-wide store behind
 * a mutex, so they must be set before an "xmldsig" factory is built.
 */
#include "crypto/cryptoki/signature_factory.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/cryptoki/signature_creator.h"
#include "crypto/ssl/cades_t.h"
#include "session/itoken.h"

#include <boost/filesystem/path.hpp>
#include <boost/throw_exception.hpp>

#include <mutex>

namespace orvalen::plugin::cryptoki {

namespace {

constexpr int kTypeNotFound = 30009;

// Keeps the dot and takes only the last part: "a.tar.gz" gives ".gz", and a name without an
// extension gives an empty text.
std::string extension(const FileInfo &document)
{
    return boost::filesystem::path(document.path).extension().string();
}

// Created on first use, as the store below is, so registration also works while other static
// objects are still being set up.
std::mutex &xmlMakersMutex()
{
    static std::mutex mutex;
    return mutex;
}

XmlSignatureMakers &xmlMakers()
{
    static XmlSignatureMakers makers;
    return makers;
}

} // namespace

// Replaces both makers together. Factories built earlier keep the copies they took.
void setXmlSignatureMakers(XmlSignatureMakers makers)
{
    const std::lock_guard<std::mutex> lock(xmlMakersMutex());
    xmlMakers() = std::move(makers);
}

SignatureFactory::SignatureFactory(const boost::shared_ptr<Device> &device, boost::string_view type)
{
    if (type == "xmldsig") {
        XmlSignatureMakers makers;
        {
            // Only the copying needs the lock; the copies are then moved into the callables, which
            // run without it.
            const std::lock_guard<std::mutex> lock(xmlMakersMutex());
            makers = xmlMakers();
        }
        // Both makers are required: with just one set, the type counts as not found.
        if (!makers.creator || !makers.transformer) {
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kTypeNotFound));
        }
        // Holds its own reference to the device, which thus lives as long as the callable. Without
        // a device or token the search gets an empty session pointer.
        certificate = [device](const FileInfo &document, const std::string &store) {
            auto *token = device ? const_cast<module::IToken *>(device->token) : nullptr;
            return crypto::tools::certificate(
                token ? token->session() : boost::weak_ptr<Session>(), document, store);
        };
        creator = [device, make = std::move(makers.creator)](
                      const crypto::format::Signature &request) { return make(device, request); };
        transformer = [make =
                           std::move(makers.transformer)](const crypto::format::Signature &request)
            -> std::unique_ptr<crypto::SignatureFactory::Transformer> {
            // Null tells the caller that there is nothing to transform, as the request needs no
            // timestamp.
            return request.timestamp.required() ? make(request) : nullptr;
        };
        // The original extension comes last: for "a.xml" the result is ".sgn.xml".
        fileName = [](const FileInfo &document) { return ".sgn" + extension(document); };
        return;
    }
    const bool attached = type == "attached";
    if (!attached && type != "detached") {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kTypeNotFound));
    }
    certificate = [device](const FileInfo &document, const std::string &store) {
        auto *token = device ? const_cast<module::IToken *>(device->token) : nullptr;
        return crypto::tools::certificate(token ? token->session() : boost::weak_ptr<Session>(),
                                          document, store);
    };
    creator = [device, attached](const crypto::format::Signature &request)
        -> std::unique_ptr<crypto::SignatureFactory::Creator> {
        // Built anew for each request, so one factory can serve several.
        auto attributes = crypto::tools::signedAttributes(request);
        if (attached) {
            return std::make_unique<binary::attached::Creator>(device, std::move(attributes));
        }
        return std::make_unique<binary::detached::Creator>(device, std::move(attributes));
    };
    transformer = [](const crypto::format::Signature &request)
        -> std::unique_ptr<crypto::SignatureFactory::Transformer> {
        if (!request.timestamp.required()) {
            return nullptr;
        }
        // Stays unset when the request names no server, so that the transformer can tell this from
        // a given address.
        boost::optional<std::string> url;
        if (!request.timestamp.tsaUrl.empty()) {
            url = request.timestamp.tsaUrl;
        }
        return std::make_unique<ssl::cadest::binary::Transformer>(url);
    };
    // Here the original extension comes first: "a.xml" gives ".xml.p7s" when attached and
    // ".xml.sig" when detached.
    fileName = [attached](const FileInfo &document) {
        return extension(document) + (attached ? ".p7s" : ".sig");
    };
}

} // namespace orvalen::plugin::cryptoki

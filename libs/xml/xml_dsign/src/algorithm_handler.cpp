/*
 * Plugs GOST digests and signatures into the xsec library by registering one handler per algorithm
 * family for its digest and signature URIs. The library then calls a handler with the transform
 * chain that yields the bytes to digest, and the handler appends a TXFM hash at the chain's end.
 * For a plain digest that hash stays there for the library to read; for signing and verifying, the
 * handler asks the same hash for the signature operation. The handlers hold no state but the
 * provider and a digest OID, so one object can serve several URIs. initializeXmlSignature has to
 * succeed before the library can resolve these URIs.
 */
#include "xml/xml_dsign/algorithm_handler.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "shared/base64.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/certificate_key.h"
#include "xml/xml_dsign/txfm.h"
#include "xml/xml_dsign/uris.h"
#include "xml/xml_dsign/xml_security_guard.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <xsec/framework/XSECError.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/transformers/TXFMChain.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <algorithm>

namespace orvalen::plugin::xml {

namespace {

// Raised both for an absent provider and for a library set-up that failed.
constexpr int NoXmlProvider = 30034;

// The certificate behind a library key. A null key, or one that is no CertificateKey, gives an
// empty pointer rather than an error.
boost::shared_ptr<crypto::ICertificate> certificateOf(const XSECCryptoKey *key)
{
    const auto *holder = dynamic_cast<const CertificateKey *>(key);
    return holder ? holder->certificate() : boost::shared_ptr<crypto::ICertificate>();
}

// Ends the chain with a hash over what its last transform yields. The chain must already hold a
// transform, since the new one takes its document from there. The chain owns the hash once it is
// appended, so the returned reference lives no longer than the chain.
TXFM &appendDigest(TXFMChain *chain,
                   const boost::shared_ptr<crypto::IProvider> &provider,
                   const boost::shared_ptr<crypto::ICertificate> &certificate,
                   const std::string &digestOid)
{
    TXFM *digest = nullptr;
    XSECnew(digest,
            TXFM(chain->getLastTxfm()->getDocument(), provider, certificate, digestOid.c_str(), 0));
    chain->appendTxfm(digest);
    return *digest;
}

// Binds each URI to a handler of the given class.
template <class Handler>
void registerFor(const boost::shared_ptr<crypto::IProvider> &provider,
                 std::initializer_list<const std::wstring *> uris)
{
    // A local object is enough, because the library keeps its own copy, made through clone().
    const Handler handler(provider);
    for (const std::wstring *uri : uris) {
        XSECPlatformUtils::registerAlgorithmHandler(toXml(*uri).c_str(), handler);
    }
}

void initializeXmlSignatureGost(const boost::shared_ptr<crypto::IProvider> &provider)
{
    // The library's initialisation count and its table of handlers are process-wide, so set-up and
    // registration run as one step under the shared mutex.
    const std::lock_guard<std::mutex> lock(xmlSecurityMutex());
    // Tells a failure of Initialise itself, which leaves nothing to undo, from a failed
    // registration after it, which needs a Terminate to balance the count.
    bool initialised = false;
    try {
        XSECPlatformUtils::Initialise(nullptr);
        initialised = true;
        // Digest and signature URIs share a handler: its methods ignore the URI they are given,
        // and the digest OID alone decides the algorithm.
        registerFor<Gost94AlgorithmHandler>(provider,
                                            {&gost94DigestMoreUri,
                                             &gost94DigestUri,
                                             &gost2001SignatureMoreUri,
                                             &gost2001SignatureUri});
        registerFor<Gost2012Hash256AlgorithmHandler>(
            provider, {&gost2012_256DigestUri, &gost2012_256SignatureUri});
        registerFor<Gost2012Hash512AlgorithmHandler>(
            provider, {&gost2012_512DigestUri, &gost2012_512SignatureUri});
    } catch (const XSECException &error) {
        // A failed set-up leaves no initialisation for the caller to match.
        if (initialised) {
            XSECPlatformUtils::Terminate();
        }
        BOOST_LOG_TRIVIAL(warning) << "init xml signature provider: " << xmlToUtf8(error.getMsg());
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(NoXmlProvider));
    }
}

} // namespace

AlgorithmHandler::AlgorithmHandler(const boost::shared_ptr<crypto::IProvider> &provider,
                                   boost::string_view digestOid)
    : provider_(provider)
    , digestOid_(digestOid)
{}

AlgorithmHandler::~AlgorithmHandler() = default;

// Encryption is not offered: this method and the two after it answer false or 0 and leave their
// arguments untouched.
bool AlgorithmHandler::encryptToSafeBuffer(TXFMChain *,
                                           XENCEncryptionMethod *,
                                           const XSECCryptoKey *,
                                           xercesc::DOMDocument *,
                                           safeBuffer &) const
{
    return false;
}

unsigned int AlgorithmHandler::decryptToSafeBuffer(TXFMChain *,
                                                   XENCEncryptionMethod *,
                                                   const XSECCryptoKey *,
                                                   xercesc::DOMDocument *,
                                                   safeBuffer &) const
{
    return 0;
}

bool AlgorithmHandler::appendDecryptCipherTXFM(TXFMChain *,
                                               XENCEncryptionMethod *,
                                               const XSECCryptoKey *,
                                               xercesc::DOMDocument *) const
{
    return false;
}

// Signs the chain's digest with the key's certificate and puts the Base64 text into `result`; the
// returned length does not count the terminating zero.
unsigned int AlgorithmHandler::signToSafeBuffer(TXFMChain *inputBytes,
                                                const XMLCh *,
                                                const XSECCryptoKey *key,
                                                unsigned int,
                                                safeBuffer &result) const
{
    TXFM &digest = appendDigest(inputBytes, provider_, certificateOf(key), digestOid_);
    std::string signature = digest.hash().sign();
    // A hash that made no signature must not leave an empty SignatureValue behind.
    if (signature.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30036)
                              << crypto::exception::Message_("the key made no signature"));
    }
    // The XML carries the signature in the reverse of the byte order the hash gives, and
    // verifyBase64Signature turns it back. Bytes 01 02 03 become 03 02 01 and are written as
    // "AwIB", for which 4 is returned. Changing one side alone would make every signature made
    // here fail to verify here.
    std::reverse(signature.begin(), signature.end());
    const std::string text = base64::encode(signature);
    result.sbStrcpyIn(text.c_str());
    return static_cast<unsigned int>(text.size());
}

bool AlgorithmHandler::verifyBase64Signature(TXFMChain *inputBytes,
                                             const XMLCh *,
                                             const char *sig,
                                             unsigned int,
                                             const XSECCryptoKey *key) const
{
    TXFM &digest = appendDigest(inputBytes, provider_, certificateOf(key), digestOid_);
    // A null `sig` counts as empty text. White space goes before decoding, as a SignatureValue may
    // be broken into lines.
    std::string signature = base64::decode(withoutXmlSpace(std::string_view(sig ? sig : "")));
    // Undoes the reversal made on signing: "AwIB" decodes to 03 02 01 and is checked as 01 02 03.
    std::reverse(signature.begin(), signature.end());
    return digest.hash().verify(signature);
}

bool AlgorithmHandler::appendSignatureHashTxfm(TXFMChain *inputBytes,
                                               const XMLCh *,
                                               const XSECCryptoKey *) const
{
    // Digesting needs no certificate, so the key is ignored; the caller reads the digest from the
    // end of the chain.
    appendDigest(inputBytes, provider_, {}, digestOid_);
    return true;
}

bool AlgorithmHandler::appendHashTxfm(TXFMChain *inputBytes, const XMLCh *) const
{
    appendDigest(inputBytes, provider_, {}, digestOid_);
    return true;
}

// Makes no key from raw key bytes, whatever the URI; null tells the library so.
XSECCryptoKey *
AlgorithmHandler::createKeyForURI(const XMLCh *, const unsigned char *, unsigned int) const
{
    return nullptr;
}

// The caller owns the copy. It is a plain AlgorithmHandler even when made from a derived one,
// which suffices because the derived constructors do no more than choose the OID copied here.
XSECAlgorithmHandler *AlgorithmHandler::clone() const
{
    return new AlgorithmHandler(provider_, digestOid_);
}

// The OID names GOST R 34.11-94; the two constructors below name GOST R 34.11-2012 of 256 and of
// 512 bits.
Gost94AlgorithmHandler::Gost94AlgorithmHandler(const boost::shared_ptr<crypto::IProvider> &provider)
    : AlgorithmHandler(provider, "1.2.643.2.2.9")
{}

Gost2012Hash256AlgorithmHandler::Gost2012Hash256AlgorithmHandler(
    const boost::shared_ptr<crypto::IProvider> &provider)
    : AlgorithmHandler(provider, "1.2.643.7.1.1.2.2")
{}

Gost2012Hash512AlgorithmHandler::Gost2012Hash512AlgorithmHandler(
    const boost::shared_ptr<crypto::IProvider> &provider)
    : AlgorithmHandler(provider, "1.2.643.7.1.1.2.3")
{}

void initializeXmlSignature(const boost::shared_ptr<crypto::IProvider> &provider)
{
    // Refused before the mutex is taken or the library touched, so there is nothing to undo.
    if (!provider) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(NoXmlProvider));
    }
    initializeXmlSignatureGost(provider);
}

} // namespace orvalen::plugin::xml

// Certificates from arbitrary DER, PEM and base64 text: a certificate that is made answers
// every getter; anything else raises the system's exceptions.
#include "crypto/ssl/certificate.h"
#include "fuzz_check.h"
#include "shared/exception.h"

#include <cstdint>
#include <string>

using namespace orvalen::plugin;

namespace {

void readAll(ssl::Certificate &certificate)
{
    certificate.version();
    FUZZ_CHECK(!certificate.encoded().empty());
    certificate.issuer();
    certificate.subject();
    certificate.serialNumber();
    certificate.hashAlgorithm();
    certificate.signatureAlgorithm();
    certificate.issuerFields();
    certificate.subjectFields();
    certificate.notBefore();
    certificate.notAfter();
    certificate.keyUsage();
    certificate.subjectSignTool();
    certificate.issuerSignTool();
    certificate.privateKeyNotBefore();
    certificate.privateKeyNotAfter();
    certificate.enhancedKeyUsage();
    certificate.thumbprint();
    try {
        certificate.publicKey();
    } catch (const exception::Exception &) {
        // a key of an algorithm the engines do not know
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const boost::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        ssl::Certificate certificate(text);
        readAll(certificate);
        // What it encodes to is one certificate again, with the same encoding.
        const std::string der = certificate.encoded();
        ssl::Certificate again(ssl::Certificate::makeFromDer(der));
        FUZZ_CHECK(again.encoded() == der);
    } catch (const exception::Exception &) {
    }
    for (const auto format : {crypto::ICertificate::Base64, crypto::ICertificate::Raw,
                              crypto::ICertificate::Der}) {
        try {
            ssl::Certificate certificate(ssl::Certificate::makeByFormat(text, format));
            readAll(certificate);
        } catch (const exception::Exception &) {
        }
    }
    return 0;
}

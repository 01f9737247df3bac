#include "xml/xml_dsign/canonicalize_xml.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "xml/xml_document/xml_string.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xsec/canon/XSECC14n20010315.hpp>
#include <xsec/framework/XSECException.hpp>

#include <array>

namespace orvalen::plugin::xml {

namespace {

using crypto::exception::CryptoException;

constexpr int CanonicalizationFailed = 30037;

[[noreturn]] void fail(const char *what, const std::string &message)
{
    BOOST_LOG_TRIVIAL(warning) << "xml canonicalization " << what << ": " << message;
    BOOST_THROW_EXCEPTION(CryptoException(CanonicalizationFailed)
                          << crypto::exception::Message_(message));
}

template <class Canonicalise>
void guarded(Canonicalise canonicalise)
{
    try {
        canonicalise();
    } catch (const exception::XmlException &error) {
        BOOST_THROW_EXCEPTION(CryptoException(error.code()));
    } catch (const xercesc::XMLException &error) {
        fail("xml-error", xmlToUtf8(error.getMessage()));
    } catch (const xercesc::DOMException &error) {
        fail("DOM-error", xmlToUtf8(error.getMessage()));
    } catch (const XSECException &error) {
        fail("xsec-error", xmlToUtf8(error.getMsg()));
    }
}

} // namespace

void canonicalizeXmlImpl(XSECC14n20010315 &canonicaliser,
                         std::ostream &out,
                         const bool inclusive11,
                         const bool exclusive)
{
    canonicaliser.setCommentsProcessing(false);
    canonicaliser.setUseNamespaceStack(true);
    if (inclusive11) {
        canonicaliser.setInclusive11();
    } else if (exclusive) {
        canonicaliser.setExclusive();
    }
    std::array<unsigned char, 1024> buffer;
    for (XMLSize_t count = canonicaliser.outputBuffer(buffer.data(), buffer.size()); count != 0;
         count = canonicaliser.outputBuffer(buffer.data(), buffer.size())) {
        out.write(reinterpret_cast<const char *>(buffer.data()),
                  static_cast<std::streamsize>(count));
    }
    out.flush();
}

void canonicalizeXml(const XmlDocument &document,
                     std::ostream &out,
                     bool inclusive11,
                     bool exclusive)
{
    guarded([&] {
        XSECC14n20010315 canonicaliser(document.document());
        canonicalizeXmlImpl(canonicaliser, out, inclusive11, exclusive);
    });
}

void canonicalizeXml(const XmlDocument &document,
                     const XmlElement &from,
                     std::ostream &out,
                     bool inclusive11,
                     bool exclusive)
{
    guarded([&] {
        XSECC14n20010315 canonicaliser(document.document(), from.element());
        canonicalizeXmlImpl(canonicaliser, out, inclusive11, exclusive);
    });
}

} // namespace orvalen::plugin::xml

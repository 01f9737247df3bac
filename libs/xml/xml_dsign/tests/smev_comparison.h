#pragma once

#include "../src/written_canonical_transform.h"
#include "../src/written_smev_transform.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "xml/xml_dsign/dsig_transform_smev.h"

#include <boost/exception/get_error_info.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/transformers/TXFMChain.hpp>
#include <xsec/transformers/TXFMDocObject.hpp>

#include <exception>
#include <string>

// The SMEV form of an exclusively canonicalised reference made from the tree against the two
// transforms one after the other (the canonical form written, parsed again and written in the
// SMEV form): what the differential test and the fuzz target compare.
namespace orvalen::plugin::xml::testing {

/// What a chain gave: its bytes, or the error it raised.
struct SmevOutcome
{
    std::string bytes;
    std::string error;

    bool operator==(const SmevOutcome &other) const
    {
        return bytes == other.bytes && error == other.error;
    }
};

/// The chain over `start` (the document, or an element of it, as a reference by Id gives it)
/// with exclusive canonicalisation and the SMEV transform, as one transform (`joined`) or as
/// the two; read in pieces of an odd size.
inline SmevOutcome smevOutcome(xercesc::DOMDocument *document,
                               xercesc::DOMNode *start,
                               bool joined,
                               const std::string &prefixes = {})
{
    XSECEnv env(document);
    auto *source = new TXFMDocObject(document);
    if (start == document) {
        source->setInput(document);
    } else {
        source->setInput(document, start);
    }
    TXFMChain chain(source);
    SmevOutcome outcome;
    try {
        if (joined) {
            internal::WrittenSmevTransform(&env, prefixes).appendTransformer(&chain);
        } else {
            internal::WrittenCanonicalTransform(&env, prefixes).appendTransformer(&chain);
            DSIGTransformSMEV(&env).appendTransformer(&chain);
        }
        unsigned char buffer[333];
        for (unsigned count = chain.getLastTxfm()->readBytes(buffer, sizeof buffer); count != 0;
             count = chain.getLastTxfm()->readBytes(buffer, sizeof buffer)) {
            outcome.bytes.append(reinterpret_cast<const char *>(buffer), count);
        }
    } catch (const crypto::exception::CryptoException &error) {
        const std::string *message = boost::get_error_info<crypto::exception::Message_>(error);
        outcome.error = "crypto " + std::to_string(error.code().value()) + " "
                        + (message != nullptr ? *message : std::string());
    } catch (const XSECException &error) {
        outcome.error = "xsec " + std::to_string(static_cast<int>(error.getType()));
    } catch (const xercesc::XMLException &error) {
        outcome.error = "xerces " + std::to_string(static_cast<int>(error.getCode()));
    } catch (const std::exception &error) {
        outcome.error = std::string("other ") + error.what();
    }
    return outcome;
}

} // namespace orvalen::plugin::xml::testing

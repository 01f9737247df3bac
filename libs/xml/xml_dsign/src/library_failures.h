#pragma once

#include "crypto/crypto_core/crypto_exception.h"
#include "xml/xml_document/xml_string.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/framework/XSECException.hpp>

#include <exception>
#include <string>

namespace orvalen::plugin::xml::internal {

/// Logs the failure of an XML operation and raises it as that operation's CryptoException.
[[noreturn]] inline void
failOperation(int code, const char *operation, const char *kind, const std::string &message)
{
    BOOST_LOG_TRIVIAL(warning) << operation << ' ' << kind << ": " << message;
    BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(code)
                          << crypto::exception::Message_(message));
}

/// Runs one public XML operation so that only the system's exceptions leave it: an XML error
/// keeps its code, the system's own errors pass, and whatever the XML libraries, Boost or the
/// standard library throw becomes `code` with the library's message.
template <class Operation>
auto convertLibraryFailures(int code, const char *operation, Operation run) -> decltype(run())
{
    try {
        return run();
    } catch (const exception::XmlException &error) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(error.code()));
    } catch (const exception::Exception &) {
        throw;
    } catch (const xercesc::XMLException &error) {
        failOperation(code, operation, "xml-error", xmlToUtf8(error.getMessage()));
    } catch (const xercesc::DOMException &error) {
        failOperation(code, operation, "DOM-error", xmlToUtf8(error.getMessage()));
    } catch (const XSECException &error) {
        failOperation(code, operation, "xsec-error", xmlToUtf8(error.getMsg()));
    } catch (const XSECCryptoException &error) {
        failOperation(code, operation, "xsec-crypto-error", error.getMsg());
    } catch (const std::exception &error) {
        failOperation(code, operation, "error", error.what());
    } catch (...) {
        failOperation(code, operation, "error", "unknown error");
    }
}

} // namespace orvalen::plugin::xml::internal

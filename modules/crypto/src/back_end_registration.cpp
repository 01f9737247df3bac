/*
 * Connects the CryptoAPI and token back ends, with their XML signatures, to the crypto core.
 */
#include "back_end_registration.h"

#include "crypto/cryptoki/back_end.h"
#include "crypto/cryptoki_xml/register_xml_signatures.h"
#include "crypto/wincrypt/back_end.h"
#include "crypto/wincrypt_xml/register_xml_signatures.h"

#include <mutex>

namespace orvalen::plugin::module {

void registerBackEnds()
{
    static std::once_flag once;
    // If a registration throws, the flag stays unset and the next call runs all four again.
    std::call_once(once, [] {
        wincrypt::registerBackEnd();
        wincrypt::registerXmlSignatures();
        cryptoki::registerBackEnd();
        cryptoki::registerXmlSignatures();
    });
}

void serveSession(const boost::weak_ptr<Session> &session)
{
    wincrypt::useSession(session);
}

} // namespace orvalen::plugin::module

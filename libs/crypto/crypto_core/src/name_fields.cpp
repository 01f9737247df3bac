#include "crypto/crypto_core/vocabulary.h"

namespace orvalen::plugin::crypto::tools {

// The thirteenth key is "2.5.4.17.2", not the postal-code OID 2.5.4.17.
const NameFields nameFields{
    {L"2.5.4.3", boost::none},
    {L"2.5.4.4", boost::none},
    {L"2.5.4.42", boost::none},
    {L"1.2.840.113549.1.9.1", boost::none},
    {L"1.2.643.100.3", boost::none},
    {L"2.5.4.11", boost::none},
    {L"2.5.4.10", boost::none},
    {L"1.2.643.3.131.1.1", boost::none},
    {L"1.2.643.100.4", boost::none},
    {L"1.2.643.3.61.502710.1.7", boost::none},
    {L"1.2.643.100.1", boost::none},
    {L"1.2.643.100.5", boost::none},
    {L"2.5.4.17.2", boost::none},
    {L"2.5.4.9", boost::none},
    {L"2.5.4.8", boost::none},
    {L"2.5.4.7", boost::none},
    {L"2.5.4.6", boost::none},
    {L"2.5.4.12", boost::none},
};

} // namespace orvalen::plugin::crypto::tools

// The check of a time-stamp reply over arbitrary bytes: it answers with the system's
// exceptions and never accepts a reply that does not chain to a trusted root.
#include "crypto/ssl/cades_t.h"
#include "fuzz_check.h"
#include "shared/exception.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ts.h>

#include <cstdint>
#include <memory>

using namespace orvalen::plugin;

namespace {

/// A request for a SHA-256 imprint with a fixed nonce, as the transformer asks.
::TS_REQ *makeRequest()
{
    ::TS_REQ *request = ::TS_REQ_new();
    ::TS_REQ_set_version(request, 1);
    ::TS_MSG_IMPRINT *imprint = ::TS_MSG_IMPRINT_new();
    ::X509_ALGOR *algorithm = ::X509_ALGOR_new();
    ::X509_ALGOR_set0(algorithm, ::OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    ::TS_MSG_IMPRINT_set_algo(imprint, algorithm);
    unsigned char digest[32] = {1, 2, 3};
    ::TS_MSG_IMPRINT_set_msg(imprint, digest, sizeof digest);
    ::TS_REQ_set_msg_imprint(request, imprint);
    ::TS_MSG_IMPRINT_free(imprint);
    ::X509_ALGOR_free(algorithm);
    ::ASN1_INTEGER *nonce = ::ASN1_INTEGER_new();
    ::ASN1_INTEGER_set(nonce, 0x1234567);
    ::TS_REQ_set_nonce(request, nonce);
    ::ASN1_INTEGER_free(nonce);
    ::TS_REQ_set_cert_req(request, 1);
    return request;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static ::TS_REQ *const request = makeRequest();
    const unsigned char *cursor = data;
    std::unique_ptr<::TS_RESP, void (*)(::TS_RESP *)> response(
        ::d2i_TS_RESP(nullptr, &cursor, static_cast<long>(size)), ::TS_RESP_free);
    if (!response) {
        return 0;
    }
    std::unique_ptr<::X509_STORE, void (*)(::X509_STORE *)> roots(::X509_STORE_new(),
                                                                  ::X509_STORE_free);
    bool accepted = true;
    try {
        ssl::cadest::ensureResponseIsValid(request, response.get(), roots.get());
    } catch (const exception::Exception &) {
        accepted = false;
    }
    // No root is trusted, so no reply can pass.
    FUZZ_CHECK(!accepted);
    return 0;
}

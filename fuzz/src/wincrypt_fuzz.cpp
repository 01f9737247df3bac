// The CryptoAPI stand-in's decoders over arbitrary bytes: the message decoder (attached and
// detached, fed in pieces, with and without a stream callback), the object decoder for every
// structure it knows, and certificate contexts. Each call answers TRUE or FALSE; a size asked
// first is never passed by the data that follows.
#include "fuzz_check.h"
#include "wincrypt/wincrypt.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

namespace {

constexpr DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Returning TRUE tells the decoder to carry on, so streamed decoding is not cut short by its
// receiver.
BOOL discard(const void *, BYTE *, DWORD, BOOL)
{
    return TRUE;
}

// Asks for the size, then for the data, then once more with too little room. A FALSE to the first
// question is a normal answer, for example when decoding failed or the index is too high.
void readParam(HCRYPTMSG message, DWORD type, DWORD index)
{
    DWORD size = 0;
    if (!CryptMsgGetParam(message, type, index, nullptr, &size)) {
        return;
    }
    // The extra byte keeps the buffer non-empty when the size is 0; a null pointer would turn the
    // next call into another size query.
    std::vector<BYTE> buffer(size + 1);
    DWORD got = size;
    if (CryptMsgGetParam(message, type, index, buffer.data(), &got)) {
        FUZZ_CHECK(got <= size);
    }
    // A buffer one byte short is refused.
    if (size > 0) {
        DWORD shorter = size - 1;
        FUZZ_CHECK(!CryptMsgGetParam(message, type, index, buffer.data(), &shorter));
    }
}

void decodeMessage(FuzzedDataProvider &input)
{
    const bool detached = input.ConsumeBool();
    const bool streamed = input.ConsumeBool();
    const std::size_t pieces = input.ConsumeIntegralInRange<std::size_t>(1, 4);
    CMSG_STREAM_INFO stream{0xFFFFFFFFu, discard, nullptr};
    HCRYPTMSG message = CryptMsgOpenToDecode(encoding, detached ? CMSG_DETACHED_FLAG : 0, 0, 0,
                                             nullptr, streamed ? &stream : nullptr);
    FUZZ_CHECK(message != nullptr);
    std::vector<std::uint8_t> content;
    if (detached) {
        // Drawn before the message bytes, because the line after takes everything that remains.
        content = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
    }
    std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    bool fed = true;
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces && fed; ++i) {
        const bool last = i + 1 == pieces;
        // Each piece but the last takes half of what is left: 100 bytes in 3 pieces go in as 50,
        // 25 and 25. Only the last is marked final, and a refused piece ends the feeding.
        const std::size_t size = last ? bytes.size() - at : (bytes.size() - at) / 2;
        fed = CryptMsgUpdate(message, bytes.data() + at, DWORD(size), last);
        at += size;
    }
    // For a detached message the signed content follows the finished signature as a second,
    // separately final update.
    if (fed && detached) {
        fed = CryptMsgUpdate(message, content.data(), DWORD(content.size()), TRUE);
    }
    // Parameters are read even if feeding failed, so a half-decoded message has to answer too.
    readParam(message, CMSG_TYPE_PARAM, 0);
    readParam(message, CMSG_CONTENT_PARAM, 0);
    readParam(message, CMSG_SIGNER_COUNT_PARAM, 0);
    readParam(message, CMSG_CERT_COUNT_PARAM, 0);
    for (DWORD index = 0; index < 3; ++index) {
        readParam(message, CMSG_CERT_PARAM, index);
        readParam(message, CMSG_SIGNER_CERT_INFO_PARAM, index);
    }
    FUZZ_CHECK(CryptMsgClose(message));
}

void decodeObjects(const std::vector<std::uint8_t> &bytes)
{
    const LPCSTR types[] = {X509_KEY_USAGE, X509_NAME_VALUE, X509_SEQUENCE_OF_ANY, X509_INTEGER,
                            X509_OCTET_STRING, WINCRYPT_X509_NAME, X509_ENHANCED_KEY_USAGE};
    for (const LPCSTR type : types) {
        DWORD size = 0;
        if (!CryptDecodeObject(encoding, type, bytes.data(), DWORD(bytes.size()), 0, nullptr,
                               &size)) {
            continue;
        }
        // Aligned for the structure that leads the buffer.
        std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
        DWORD got = size;
        // Unlike in readParam, success is required here: a structure whose size was given must
        // also decode into a buffer of that size.
        FUZZ_CHECK(CryptDecodeObject(encoding, type, bytes.data(), DWORD(bytes.size()), 0,
                                     buffer.data(), &got));
        FUZZ_CHECK(got <= size);
    }
    if (PCCERT_CONTEXT certificate =
            CertCreateCertificateContext(encoding, bytes.data(), DWORD(bytes.size()))) {
        CertFreeCertificateContext(certificate);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // FuzzedDataProvider takes such choices from the end of the input, so the encoded bytes at its
    // front stay in one run.
    if (input.ConsumeBool()) {
        decodeMessage(input);
    } else {
        decodeObjects(input.ConsumeRemainingBytes<std::uint8_t>());
    }
    return 0;
}

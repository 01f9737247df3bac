// Base64 and the content encoders over arbitrary text: decoding raises, or gives bytes that
// encode and decode back to themselves; encoding any bytes decodes back to them.
#include "fuzz_check.h"
#include "shared/base64.h"
#include "shared/content_encoder.h"

#include <cstdint>
#include <exception>
#include <string>

using namespace orvalen::plugin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);

    const std::string encoded = base64::encode(input);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    FUZZ_CHECK(base64::decode(encoded) == input);
    try {
        const std::string bytes = base64::decode(input);
        FUZZ_CHECK(base64::decode(base64::encode(bytes)) == bytes);
    } catch (const base64::DecodeError &) {
    }
    base64::isBase64OrPem(input);
    const std::string stripped = base64::stripPem(input);
    FUZZ_CHECK(stripped.size() <= input.size());

    for (const auto &[name, encoder] : contentEncoders()) {
        FUZZ_CHECK(encoder->decode(encoder->encode(input)) == input);
        std::string decoded;
        try {
            decoded = encoder->decode(input);
        } catch (const std::exception &) {
            continue;
        }
        FUZZ_CHECK(encoder->decode(encoder->encode(decoded)) == decoded);
    }
    return 0;
}

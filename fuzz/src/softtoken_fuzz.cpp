// The soft token's object files over arbitrary bytes: what parses writes back to a file that
// parses to the same object.
#include "fuzz_check.h"
#include "token_object.h"

#include <cstdint>
#include <string>

using orvalen::plugin::softtoken::TokenObject;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TokenObject object;
    if (!TokenObject::parse(std::string(reinterpret_cast<const char *>(data), size), object)) {
        return 0;
    }
    const std::string file = object.serialize();
    TokenObject again;
    FUZZ_CHECK(TokenObject::parse(file, again));
    FUZZ_CHECK(again.serialize() == file);
    return 0;
}

// The message codec over arbitrary text: a message that reads has a `jsonSize` equal to the
// length of its JSON text, and that text reads back to a message with the same text.
#include "fuzz_check.h"
#include "shared/message.h"

#include <cstdint>
#include <string>

using namespace orvalen::plugin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    format::Message message;
    try {
        format::from_json(std::string(reinterpret_cast<const char *>(data), size), message);
    } catch (const json::Error &) {
        return 0;
    }
    const std::string text = format::to_json(message);
    FUZZ_CHECK(format::jsonSize(message) == text.size());
    format::Message again;
    format::from_json(text, again);
    FUZZ_CHECK(format::to_json(again) == text);
    return 0;
}

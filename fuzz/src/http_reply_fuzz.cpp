// An HTTP reply over arbitrary bytes, arriving in pieces of a size the input's first byte
// chooses: the reader raises its network error or gives a status and a body within its limit,
// and never reads past the end of the reply.
#include "fuzz_check.h"
#include "shared/network_error.h"
#include "shared/src/http_reply_reader.h"
#include "testing/arriving_bytes.h"

#include <QByteArray>

#include <cstdint>

using namespace orvalen::plugin;

namespace {

constexpr std::size_t kBodyLimit = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int step = data[0] % 16 + 1;
    const QByteArray reply(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    network::detail::HttpReplyReader reader(kBodyLimit);
    testing::ArrivingBytes device;
    try {
        bool complete = false;
        for (int offset = 0; offset < reply.size() && !complete; offset += step) {
            device.arrive(reply.mid(offset, step));
            if (!reader.headComplete() && !reader.readHead(device)) {
                continue;
            }
            FUZZ_CHECK(reader.status() >= 200 && reader.status() <= 999);
            complete = reader.readBody(device);
        }
        if (!complete) {
            reader.endOfInput();
        }
        FUZZ_CHECK(reader.complete());
        FUZZ_CHECK(reader.takeBody().size() <= kBodyLimit);
    } catch (const network::exception::NetworkError &) {}
    return 0;
}

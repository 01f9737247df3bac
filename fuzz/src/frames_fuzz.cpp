// The frame reader over byte streams made from the input: frames with lengths that match,
// run short or pass the limit, end markers and stray bytes. Every frame it gives is exactly
// the bytes its length named, in stream order, and it stops at the end, a cut or a refused
// length. (Drawn lengths stay short to keep inputs small; the reader makes room only as
// body bytes arrive, so a large length in the raw tail costs little.)
#include "frame_channel.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

using orvalen::plugin::module::FrameChannel;

namespace {

void appendLength(std::string &stream, std::uint32_t length)
{
    for (int i = 0; i < 4; ++i) {
        stream.push_back(static_cast<char>(length >> (8 * i)));
    }
}

std::string makeStream(FuzzedDataProvider &input)
{
    std::string stream;
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: { // a frame whose body may run short of its length
            const auto length = input.ConsumeIntegral<std::uint16_t>();
            appendLength(stream, length);
            stream += input.ConsumeBytesAsString(length);
            break;
        }
        case 1: // stray bytes
            stream += input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(1, 7));
            break;
        case 2: // a length past the limit
            appendLength(stream, input.ConsumeIntegralInRange<std::uint32_t>(
                                     FrameChannel::maxFrameLength + 1, UINT32_MAX));
            break;
        case 3: // an end marker
            appendLength(stream, input.ConsumeIntegralInRange<std::uint32_t>(0, 2));
            break;
        default: // the rest as it is
            stream += input.ConsumeRemainingBytesAsString();
            break;
        }
    }
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string stream = makeStream(input);
    const int descriptor = ::memfd_create("frames", 0);
    FUZZ_CHECK(descriptor >= 0);
    FUZZ_CHECK(::write(descriptor, stream.data(), stream.size())
               == static_cast<ssize_t>(stream.size()));
    FUZZ_CHECK(::lseek(descriptor, 0, SEEK_SET) == 0);
    {
        FrameChannel channel(descriptor, -1);
        std::size_t offset = 0;
        for (;;) {
            const FrameChannel::Frame frame = channel.read();
            if (frame.status == FrameChannel::Status::EndMarker) {
                FUZZ_CHECK(frame.length <= 2);
                offset += 4;
                continue;
            }
            if (frame.status != FrameChannel::Status::Frame) {
                FUZZ_CHECK(frame.status != FrameChannel::Status::Interrupted);
                FUZZ_CHECK(frame.body.empty());
                if (frame.status == FrameChannel::Status::End) {
                    FUZZ_CHECK(offset == stream.size());
                } else if (frame.status == FrameChannel::Status::TooLong) {
                    FUZZ_CHECK(frame.length > FrameChannel::maxFrameLength);
                } else {
                    FUZZ_CHECK(offset < stream.size());
                    FUZZ_CHECK(offset + 4 > stream.size()
                               || offset + 4 + frame.length > stream.size());
                }
                break;
            }
            FUZZ_CHECK(frame.length > 2 && frame.length <= FrameChannel::maxFrameLength);
            FUZZ_CHECK(frame.body.size() == frame.length);
            FUZZ_CHECK(offset + 4 + frame.length <= stream.size());
            std::uint32_t length = 0;
            std::memcpy(&length, stream.data() + offset, 4);
            FUZZ_CHECK(length == frame.length);
            FUZZ_CHECK(stream.compare(offset + 4, frame.length, frame.body.view()) == 0);
            offset += 4 + frame.length;
        }
    }
    ::close(descriptor);
    return 0;
}

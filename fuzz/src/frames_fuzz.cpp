// The frame reader over an arbitrary byte stream: every frame it gives is exactly the bytes
// its length named, in stream order, and it stops at the end, a cut or a refused length.
#include "frame_channel.h"
#include "fuzz_check.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

using orvalen::plugin::module::FrameChannel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const int input = ::memfd_create("frames", 0);
    FUZZ_CHECK(input >= 0);
    FUZZ_CHECK(::write(input, data, size) == static_cast<ssize_t>(size));
    FUZZ_CHECK(::lseek(input, 0, SEEK_SET) == 0);
    {
        FrameChannel channel(input, -1);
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
                if (frame.status == FrameChannel::Status::End) {
                    FUZZ_CHECK(offset == size);
                } else if (frame.status == FrameChannel::Status::TooLong) {
                    FUZZ_CHECK(frame.length > FrameChannel::maxFrameLength);
                } else {
                    FUZZ_CHECK(offset < size);
                }
                break;
            }
            FUZZ_CHECK(frame.length > 2 && frame.length <= FrameChannel::maxFrameLength);
            FUZZ_CHECK(frame.body.size() == frame.length);
            FUZZ_CHECK(offset + 4 + frame.length <= size);
            std::uint32_t length = 0;
            std::memcpy(&length, data + offset, 4);
            FUZZ_CHECK(length == frame.length);
            FUZZ_CHECK(std::memcmp(frame.body.data(), data + offset + 4, frame.length) == 0);
            offset += 4 + frame.length;
        }
    }
    ::close(input);
    return 0;
}

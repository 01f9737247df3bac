#pragma once

#include "shared/json_escape.h"

#include <rapidjson/encodings.h>
#include <rapidjson/stream.h>

#include <cstring>
#include <string_view>

namespace orvalen::plugin::json::detail {

/// RapidJSON's UTF-8 under a name of its own: the parser copies the plain bytes of a string
/// it decodes in place one at a time, and with this source encoding it copies each run of
/// them at once (the `Transcoder` below). Nothing is validated, as with UTF-8 itself.
struct RunCopyUtf8 : rapidjson::UTF8<char>
{};

/// A text decoded in place that knows where it ends, so that a run is searched only inside
/// it.
struct BoundedInsituStream : rapidjson::InsituStringStream
{
    BoundedInsituStream(char *begin, char *end)
        : rapidjson::InsituStringStream(begin)
        , end(end)
    {}

    char *end;
};

} // namespace orvalen::plugin::json::detail

namespace rapidjson {

/// The parser hands a string's bytes here one at a time, at a byte that is neither '"', '\\'
/// nor below 0x20; the whole run of such bytes that begins there is copied at once, which is
/// what the parser would have made of them.
template <>
struct Transcoder<orvalen::plugin::json::detail::RunCopyUtf8,
                  orvalen::plugin::json::detail::RunCopyUtf8>
{
    using Stream = orvalen::plugin::json::detail::BoundedInsituStream;

    static bool Transcode(Stream &is, Stream &os)
    {
        char *const from = is.src_;
        std::size_t run =
            orvalen::plugin::json::nextEscaped(std::string_view(from, is.end - from), 0);
        if (run == 0) {
            run = 1;
        }
        if (os.dst_ != from) {
            std::memmove(os.dst_, from, run);
        }
        is.src_ += run;
        os.dst_ += run;
        return true;
    }

    static bool TranscodeUnsafe(Stream &is, Stream &os) { return Transcode(is, os); }

    static bool Validate(Stream &is, Stream &os) { return UTF8<char>::Validate(is, os); }
};

} // namespace rapidjson

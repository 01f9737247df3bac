#include "session/reply_cutter.h"

#include "shared/exception.h"
#include "shared/json_escape.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orvalen::plugin {

namespace {

using exception::ApplicationException;

constexpr int replyTooLarge = 20023;

/// The length of the UTF-8 sequence at `at`, or 1 for a byte that starts no whole sequence.
std::size_t sequenceSize(const std::string &text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t size = lead >= 0xF0 && lead <= 0xF4   ? 4
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                                                            : 1;
    if (size == 1 || at + size > text.size()) {
        return 1;
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return size;
}

/// Whether a piece may end before `at`: the byte there begins a sequence, not continues one
/// that a lead byte before it began.
bool sequenceBoundary(const std::string &text, std::size_t at)
{
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        const auto byte = static_cast<unsigned char>(text[at - back + 1]);
        if ((byte & 0xC0) != 0x80) {
            return true;
        }
        const auto lead = static_cast<unsigned char>(text[at - back]);
        if ((lead & 0xC0) != 0x80) {
            return sequenceSize(text, at - back) <= back;
        }
    }
    return true;
}

/// Cuts `text` into pieces whose escaped JSON form is at most `budget` bytes each (at least
/// 6, the longest escape), only between UTF-8 sequences, each piece as long as it can be.
/// Returns the end offset of every piece. The runs between escaped bytes are measured whole.
std::vector<std::size_t> cutPoints(const std::string &text, std::size_t budget)
{
    std::vector<std::size_t> ends;
    std::size_t room = budget;
    // Always at a sequence boundary.
    std::size_t at = 0;
    while (at < text.size()) {
        // Only the piece's room is searched: a text with few escapes is then read once in
        // all, not once more for every piece.
        const std::string_view window(text.data(), std::min(text.size(), at + room + 1));
        const std::size_t escape = json::nextEscaped(window, at);
        if (escape - at > room) {
            std::size_t end = at + room;
            while (!sequenceBoundary(text, end)) {
                --end;
            }
            ends.push_back(end);
            at = end;
            room = budget;
            continue;
        }
        room -= escape - at;
        at = escape;
        if (at == text.size()) {
            break;
        }
        const std::size_t size = json::escapedSize(static_cast<unsigned char>(text[at]));
        if (size > room) {
            ends.push_back(at);
            room = budget;
        }
        room -= size;
        ++at;
    }
    if (!text.empty()) {
        ends.push_back(text.size());
    }
    return ends;
}

/// The method's result of a reply set aside while the reply is cut, and put back whatever
/// happens.
class ResultAside final
{
public:
    explicit ResultAside(format::Message &reply)
        : reply_(reply)
        , result_(std::move(reply.method.result))
    {
        reply_.method.result.clear();
    }

    ~ResultAside() { reply_.method.result = std::move(result_); }

    ResultAside(const ResultAside &) = delete;
    ResultAside &operator=(const ResultAside &) = delete;

    const std::string &result() const { return result_; }

private:
    format::Message &reply_;
    std::string result_;
};

/// The end of every piece of `result` when a reply, `frame` without its result, is cut into
/// chunks of at most `ReplyCutter::maxFrameSize` bytes; none when the rest of the reply alone
/// leaves no room. The chunk count's digits take room in every frame: they are guessed, and
/// the result cut again with one digit more when the count outgrew the guess.
std::vector<std::size_t> chunkEnds(format::Message frame, const std::string &result)
{
    std::size_t digits = 1;
    while (true) {
        frame.meta.chunk = std::string(digits, '9');
        frame.meta.chunks = frame.meta.chunk;
        const std::size_t overhead = format::to_json(frame).size();
        // The room must at least hold the longest escaped byte.
        if (overhead + 6 > ReplyCutter::maxFrameSize) {
            return {};
        }
        std::vector<std::size_t> ends = cutPoints(result, ReplyCutter::maxFrameSize - overhead);
        if (ends.empty()) {
            ends.push_back(0);
        }
        if (std::to_string(ends.size()).size() <= digits) {
            return ends;
        }
        ++digits;
    }
}

/// The one small error reply (20023) that stands for a reply whose fields besides its result
/// do not fit into one frame; without the reply's texts when even those do not fit.
boost::shared_ptr<format::Message> tooLargeReply(const format::Message &reply)
{
    auto small = boost::make_shared<format::Message>(format::messageTemplate);
    small->id = reply.id;
    small->module = reply.module;
    small->method.type = reply.method.type;
    small->meta.userAgent = reply.meta.userAgent;
    small->meta.routes = reply.meta.routes;
    const ApplicationException error(replyTooLarge);
    small->code = std::to_string(replyTooLarge);
    small->errorMessage = error.errorText();
    small->error = error.message();
    if (format::to_json(*small).size() > ReplyCutter::maxFrameSize) {
        small->id.clear();
        small->module = format::messageTemplate.module;
        small->method.type.clear();
        small->meta.routes.clear();
        small->meta.userAgent.clear();
    }
    BOOST_LOG_TRIVIAL(warning) << "nmh: reply does not fit into chunks: " << error.what();
    return small;
}

/// Where the value of the method's result starts, inside its quotes, in the text of a message
/// written with an empty result. The first `"result":""` of the text is that member: "method"
/// is written before "meta" (whose profile may hold a member so named), and a quotation mark
/// inside a string value is always escaped.
std::size_t resultValueOffset(const std::string &text)
{
    static constexpr std::string_view emptyResult = R"("result":"")";
    const std::size_t at = text.find(emptyResult);
    if (at == std::string::npos) {
        BOOST_THROW_EXCEPTION(std::logic_error("a message written without its result member"));
    }
    return at + emptyResult.size() - 1;
}

} // namespace

std::vector<boost::shared_ptr<format::Message>>
ReplyCutter::splitIntoChunks(const boost::shared_ptr<format::Message> &reply) const
{
    if (format::jsonSize(*reply) < splitThreshold) {
        return {reply};
    }
    const ResultAside aside(*reply);
    const std::vector<std::size_t> ends = chunkEnds(*reply, aside.result());
    if (ends.empty()) {
        return {tooLargeReply(*reply)};
    }
    std::vector<boost::shared_ptr<format::Message>> parts;
    parts.reserve(ends.size());
    std::size_t begin = 0;
    const std::string count = std::to_string(ends.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        auto part = boost::make_shared<format::Message>(*reply);
        part->meta.chunk = std::to_string(i + 1);
        part->meta.chunks = count;
        part->method.result.assign(aside.result(), begin, ends[i] - begin);
        begin = ends[i];
        parts.push_back(std::move(part));
    }
    return parts;
}

void ReplyCutter::writeFrames(const boost::shared_ptr<format::Message> &reply,
                              const FrameWriter &write) const
{
    if (format::jsonSize(*reply) < splitThreshold) {
        write(format::to_json(*reply));
        return;
    }
    const ResultAside aside(*reply);
    const std::vector<std::size_t> ends = chunkEnds(*reply, aside.result());
    if (ends.empty()) {
        write(format::to_json(*tooLargeReply(*reply)));
        return;
    }
    format::Message frame = *reply;
    frame.meta.chunks = std::to_string(ends.size());
    const std::string_view result = aside.result();
    // One buffer for every chunk: each chunk's text is written into it once.
    std::string text;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        frame.meta.chunk = std::to_string(i + 1);
        const std::string around = format::to_json(frame);
        const std::size_t value = resultValueOffset(around);
        text.assign(around, 0, value);
        json::appendEscaped(text, result.substr(begin, ends[i] - begin));
        text.append(around, value, std::string::npos);
        write(text);
        begin = ends[i];
    }
}

} // namespace orvalen::plugin

#include "shared/json_binding.h"

#include "insitu_stream.h"
#include "shared/json_escape.h"

#include <rapidjson/error/en.h>

#include <cstring>
#include <limits>

namespace orvalen::plugin::json {

Error::Error(const std::string &text)
    : std::runtime_error(text)
{}

Error::~Error() = default;

namespace detail {

namespace {

constexpr char byteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t byteOrderMarkSize = sizeof(byteOrderMark) - 1;

// Strings are decoded in the input buffer instead of being copied.
constexpr unsigned parseFlags = rapidjson::kParseInsituFlag;

// RapidJSON's parser recurses once per nesting level; deeper input than any record needs is
// refused before it can exhaust the thread's stack.
constexpr unsigned maximumDepth = 1000;

/// Passes the parser's events to the document, ending the parse when arrays and objects nest
/// deeper than `maximumDepth`.
class DepthLimit final
{
public:
    explicit DepthLimit(rapidjson::Document &document)
        : document_(document)
    {}

    bool Null() { return document_.Null(); }

    bool Bool(bool b) { return document_.Bool(b); }

    bool Int(int i) { return document_.Int(i); }

    bool Uint(unsigned i) { return document_.Uint(i); }

    bool Int64(int64_t i) { return document_.Int64(i); }

    bool Uint64(uint64_t i) { return document_.Uint64(i); }

    bool Double(double d) { return document_.Double(d); }

    bool RawNumber(const char *text, rapidjson::SizeType size, bool copy)
    {
        return document_.RawNumber(text, size, copy);
    }

    bool String(const char *text, rapidjson::SizeType size, bool copy)
    {
        return document_.String(text, size, copy);
    }

    bool Key(const char *text, rapidjson::SizeType size, bool copy)
    {
        return document_.Key(text, size, copy);
    }

    bool StartObject() { return enter() && document_.StartObject(); }

    bool EndObject(rapidjson::SizeType count)
    {
        --depth_;
        return document_.EndObject(count);
    }

    bool StartArray() { return enter() && document_.StartArray(); }

    bool EndArray(rapidjson::SizeType count)
    {
        --depth_;
        return document_.EndArray(count);
    }

private:
    bool enter() { return ++depth_ <= maximumDepth; }

    rapidjson::Document &document_;
    unsigned depth_ = 0;
};

[[noreturn]] void throwParseError(rapidjson::ParseErrorCode code, std::size_t offset)
{
    throwError(std::string("JSON parse error: '") + rapidjson::GetParseError_En(code)
               + "' (offset: " + std::to_string(offset) + ")");
}

// The value of the four hex digits at `at`, or -1 when there are not four.
int hexUnit(const char *text, std::size_t size, std::size_t at)
{
    if (at + 4 > size) {
        return -1;
    }
    int unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

bool highSurrogate(int unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool lowSurrogate(int unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Offset of the first \u escape at or after `from` of a surrogate that is not one half of a
// pair, or `size` when there is none. Such an escape stands for no character and has no UTF-8
// form.
std::size_t nextUnpairedSurrogate(const char *text, std::size_t size, std::size_t from)
{
    std::size_t at = from;
    while (at < size) {
        const void *found = std::memchr(text + at, '\\', size - at);
        if (!found) {
            return size;
        }
        at = static_cast<std::size_t>(static_cast<const char *>(found) - text);
        if (at + 1 >= size || text[at + 1] != 'u') {
            at += 2;
            continue;
        }
        const int unit = hexUnit(text, size, at + 2);
        if (highSurrogate(unit) && at + 7 < size && text[at + 6] == '\\' && text[at + 7] == 'u'
            && lowSurrogate(hexUnit(text, size, at + 8))) {
            at += 12;
            continue;
        }
        if (highSurrogate(unit) || lowSurrogate(unit)) {
            return at;
        }
        at += 6;
    }
    return size;
}

std::string fieldText(const char *prefix, Key key, const char *inner)
{
    std::string text(prefix);
    text += '"';
    text.append(key.data(), key.size());
    text += "\": ";
    text += inner;
    return text;
}

} // namespace

void throwError(std::string text)
{
    BOOST_THROW_EXCEPTION(Error(text));
}

void rethrowInField(const char *prefix, Key key, const Error &inner)
{
    throwError(fieldText(prefix, key, inner.what()));
}

void readValue(const rapidjson::Value &json, std::string &value)
{
    if (!json.IsString()) {
        throwError("value is not std::string");
    }
    value.assign(json.GetString(), json.GetStringLength());
}

void writeValue(Writer &out, const std::string &value)
{
    if (value.size() > std::numeric_limits<rapidjson::SizeType>::max()) {
        throwError("string of " + std::to_string(value.size()) + " bytes is too long");
    }
    // The RapidJSON writer puts the separator before the value; the value itself is appended
    // in runs, which its writer would put byte by byte.
    out.check(out.output().RawValue("", 0, rapidjson::kStringType));
    // Room for the text, its quotes and a few escapes; text with many escapes grows the
    // output once more.
    out.stream().reserveMore(value.size() + value.size() / 16 + 2);
    out.stream().appendString(value);
}

void parseInSitu(char *text, std::size_t size, rapidjson::Document &document)
{
    std::size_t start = 0;
    if (size >= byteOrderMarkSize && std::memcmp(text, byteOrderMark, byteOrderMarkSize) == 0) {
        start = byteOrderMarkSize;
    }
    replaceUnpairedSurrogates(text + start, size - start);
    BoundedInsituStream stream(text + start, text + size);
    rapidjson::ParseResult result;
    auto parse = [&stream, &result](rapidjson::Document &target) {
        DepthLimit handler(target);
        rapidjson::GenericReader<RunCopyUtf8, rapidjson::UTF8<>> reader;
        result = reader.Parse<parseFlags>(stream, handler);
        return !result.IsError();
    };
    document.Populate(parse);
    if (result.IsError()) {
        throwParseError(result.Code(), start + result.Offset());
    }
    // The parser stops at the first NUL byte, as at the end of the text: anything after one
    // means the text holds more than the one value.
    const std::size_t end = start + stream.Tell();
    if (end != size) {
        throwParseError(rapidjson::kParseErrorDocumentRootNotSingular, end);
    }
}

void finish(const Writer &writer)
{
    if (!writer.accepted()) {
        throwError("to_json: output_doc.Accept(writer) returns false");
    }
}

std::string readAll(std::istream &in)
{
    std::string text;
    const std::istream::pos_type start = in.tellg();
    if (start != std::istream::pos_type(-1) && in.seekg(0, std::ios::end)) {
        const std::istream::pos_type end = in.tellg();
        in.seekg(start);
        if (end != std::istream::pos_type(-1) && end > start) {
            text.reserve(static_cast<std::size_t>(end - start));
        }
    }
    in.clear();
    char chunk[64 * 1024];
    while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

} // namespace detail

bool holdsUnpairedSurrogates(std::string_view text)
{
    return detail::nextUnpairedSurrogate(text.data(), text.size(), 0) < text.size();
}

// Each escape is rewritten in place as \uFFFD, the replacement character, which is as long,
// so every offset of the text stays. Pairs and every other escape stay as they are.
void replaceUnpairedSurrogates(char *text, std::size_t size)
{
    for (std::size_t at = detail::nextUnpairedSurrogate(text, size, 0); at < size;
         at = detail::nextUnpairedSurrogate(text, size, at + 6)) {
        std::memcpy(text + at + 2, "FFFD", 4);
    }
}

const rapidjson::Value *Reader::find(Key key, bool mandatory) const
{
    if (!json_.IsObject()) {
        const std::string inner =
            detail::fieldText("unable to extract field ", key, "parent json type must be object");
        detail::throwError(detail::fieldText("error reading field ", key, inner.c_str()));
    }
    const rapidjson::Value name(
        rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size())));
    // RapidJSON searches the members in their order, so the first member with the key counts.
    const auto member = json_.FindMember(name);
    if (member != json_.MemberEnd()) {
        return &member->value;
    }
    if (mandatory) {
        detail::throwError(
            detail::fieldText("error reading field ", key, "mandatory field doesn't exist"));
    }
    return nullptr;
}

void Writer::writeKey(Key key)
{
    check(output_.Key(key.data(), static_cast<rapidjson::SizeType>(key.size())));
}

} // namespace orvalen::plugin::json

/*
 * Checks the JSON binding from both sides: what `json::from_json` makes of a text, what
 * `json::to_json` writes, and which message a refused text gives. The types in `bound` describe
 * their keys in one `jsonIo` template each, which the binding runs for reading and for writing
 * alike, so the order and the defaults in that description decide the results tested here. Several
 * later tests take RapidJSON's own parser and writer as the measure, comparing texts, error
 * offsets and decoded strings on fixed and on generated input.
 */
#include "shared/json_binding.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <forward_list>
#include <list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bound {

using namespace orvalen::plugin;

// Records shaped like the crypto requests that reuse the binding: a list of nested records,
// a defaulted flag, a string set, a string map, and a key read only while its field is empty.
struct Attribute
{
    std::string name;
    std::string type;
    std::string value;
};

// `std::set<Attribute>` orders and merges by this, so two attributes are duplicates only if name,
// type and value are all equal.
inline bool operator<(const Attribute &a, const Attribute &b)
{
    return std::tie(a.name, a.type, a.value) < std::tie(b.name, b.type, b.value);
}

struct Request
{
    std::vector<Attribute> files;
    std::list<Attribute> queue;
    std::forward_list<Attribute> chain;
    std::set<Attribute> attributes;
    std::set<std::string> transforms;
    std::map<std::string, std::string> fields;
    std::string exportable;
    std::string keyUsage;
};

template <class Io>
void jsonIo(Io &io, Attribute &a)
{
    // `value` has no default, so an absent key leaves it empty, and it is written even when empty.
    // An element that isn't an object fails at `name`, the first key looked for.
    io &json::mandatory("name", a.name) & json::mandatory("type", a.type)
        & json::optional("value", a.value);
}

// The keys are written in the order given here, and on reading the first one that fails ends the
// read: a root that isn't an object is therefore reported for `files`.
template <class Io>
void jsonIo(Io &io, Request &r)
{
    io &json::mandatory("files", r.files) & json::optional("queue", r.queue)
        & json::optional("chain", r.chain) & json::optional("attributes", r.attributes)
        & json::optional("transforms", r.transforms) & json::optional("fields", r.fields)
        & json::optional("exportable", r.exportable, "true")
        & json::optional("keyUsage", r.keyUsage);
    // Must come after `keyUsage` is handled above. On reading, a field already filled keeps the
    // second key from being looked at; on writing, an empty field gives both keys, a filled one
    // only `keyUsage`.
    if (r.keyUsage.empty()) {
        io &json::optional("2.5.29.15", r.keyUsage);
    }
}

// A record whose description fails with an error of its own.
struct Refusing
{};

template <class Io>
void jsonIo(Io &, Refusing &)
{
    // Not a `json::Error`, so that a test can see whether the binding wraps errors it doesn't
    // know.
    throw std::out_of_range("refused");
}

struct HoldsRefusing
{
    Refusing inner;
};

template <class Io>
void jsonIo(Io &io, HoldsRefusing &r)
{
    io &json::optional("inner", r.inner);
}

} // namespace bound

using namespace orvalen::plugin;
using bound::Request;

namespace {

// Only the message matters, so the record read is dropped. A text that is read without error gives
// a marker that no expected message equals.
std::string readError(const std::string &text)
{
    try {
        json::from_json<Request>(text);
    } catch (const json::Error &error) {
        return error.what();
    }
    return "<no error>";
}

} // namespace

TEST(JsonBinding, DefaultRecordIsWrittenWithEveryKeyButAnUnchangedDefault)
{
    // `exportable` is empty here, not its default of "true", so it is written; the empty
    // `keyUsage` brings out its second key too.
    EXPECT_EQ(json::to_json(Request{}),
              R"({"files":[],"queue":[],"chain":[],"attributes":[],"transforms":[],"fields":{},)"
              R"("exportable":"","keyUsage":"","2.5.29.15":""})");
    Request request;
    request.exportable = "true";
    request.keyUsage = "digitalSignature";
    EXPECT_EQ(json::to_json(request),
              R"({"files":[],"queue":[],"chain":[],"attributes":[],"transforms":[],"fields":{},)"
              R"("keyUsage":"digitalSignature"})");
}

TEST(JsonBinding, ReadsContainersInTheirOwnOrderRules)
{
    // The repeats show each container's rule: `files` keeps b, a, b; the sets reduce b, a, b and
    // z, a, z to two sorted entries; `fields` keeps "2" for b, the first value, not the "3" after
    // it. The key `unknown` belongs to no field and is passed over.
    const Request request = json::from_json<Request>(R"({
        "files": [{"name": "b", "type": "t"}, {"name": "a", "type": "t", "value": "1"},
                  {"name": "b", "type": "t"}],
        "queue": [{"name": "z", "type": "t"}, {"name": "y", "type": "t"}],
        "chain": [{"name": "2", "type": "t"}, {"name": "1", "type": "t"}],
        "attributes": [{"name": "b", "type": "t"}, {"name": "a", "type": "t"},
                       {"name": "b", "type": "t"}],
        "transforms": ["z", "a", "z"],
        "fields": {"b": "2", "a": "1", "b": "3"},
        "unknown": {"deep": [null, 1, true]}
    })");
    ASSERT_EQ(request.files.size(), 3u);
    EXPECT_EQ(request.files[0].name, "b");
    EXPECT_EQ(request.files[1].value, "1");
    EXPECT_EQ(request.queue.front().name, "z");
    EXPECT_EQ(request.chain.front().name, "2");
    EXPECT_EQ(std::next(request.chain.begin())->name, "1");
    EXPECT_EQ(request.attributes.size(), 2u);
    EXPECT_EQ(request.attributes.begin()->name, "a");
    EXPECT_EQ(request.transforms, (std::set<std::string>{"a", "z"}));
    EXPECT_EQ(request.fields, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(request.exportable, "true");
    EXPECT_EQ(
        json::to_json(request),
        R"({"files":[{"name":"b","type":"t","value":""},{"name":"a","type":"t","value":"1"},)"
        R"({"name":"b","type":"t","value":""}],)"
        R"("queue":[{"name":"z","type":"t","value":""},{"name":"y","type":"t","value":""}],)"
        R"("chain":[{"name":"2","type":"t","value":""},{"name":"1","type":"t","value":""}],)"
        R"("attributes":[{"name":"a","type":"t","value":""},{"name":"b","type":"t","value":""}],)"
        R"("transforms":["a","z"],"fields":{"a":"1","b":"2"},"keyUsage":"","2.5.29.15":""})");
}

TEST(JsonBinding, DefaultAppliesOnlyToAnAbsentKey)
{
    EXPECT_EQ(json::from_json<Request>(R"({"files":[]})").exportable, "true");
    // An empty text is a value, not an absent key, so the default stays out.
    EXPECT_EQ(json::from_json<Request>(R"({"files":[],"exportable":""})").exportable, "");
    EXPECT_EQ(json::from_json<Request>(R"({"files":[],"exportable":"0"})").exportable, "0");
}

TEST(JsonBinding, KeyReadOnlyWhileItsFieldIsEmpty)
{
    EXPECT_EQ(json::from_json<Request>(R"({"files":[],"2.5.29.15":"a"})").keyUsage, "a");
    EXPECT_EQ(json::from_json<Request>(R"({"files":[],"keyUsage":"","2.5.29.15":"a"})").keyUsage,
              "a");
    // Not read at all once the field holds a text, whatever the key holds.
    EXPECT_EQ(json::from_json<Request>(R"({"files":[],"keyUsage":"k","2.5.29.15":7})").keyUsage,
              "k");
}

TEST(JsonBinding, ReadingErrorsNamePathAndCause)
{
    // Each level puts its own prefix in front: for an array holding 1, `files` reports what its
    // element reported for `name`, without the element's index. Where a map's key comes twice, the
    // second value is still checked: the 2 fails although the "1" before it would be the one kept.
    const struct
    {
        const char *text;
        const char *error;
    } cases[] = {
        {R"({})", R"(error reading field "files": mandatory field doesn't exist)"},
        {R"({"files":{}})", R"(error reading field "files": value is not an array)"},
        {R"({"files":[],"queue":"x"})", R"(error reading field "queue": value is not an array)"},
        {R"({"files":[],"chain":1})", R"(error reading field "chain": value is not an array)"},
        {R"({"files":[1]})",
         R"(error reading field "files": error reading field "name": unable to extract field "name": parent json type must be object)"},
        {R"([])",
         R"(error reading field "files": unable to extract field "files": parent json type must be object)"},
        {R"(null)",
         R"(error reading field "files": unable to extract field "files": parent json type must be object)"},
        {R"({"files":[{"name":"a"}]})",
         R"(error reading field "files": error reading field "type": mandatory field doesn't exist)"},
        {R"({"files":[],"attributes":[{"name":"a"}]})",
         R"(error reading field "attributes": error reading field "type": mandatory field doesn't exist)"},
        {R"({"files":[],"attributes":{}})",
         R"(error reading field "attributes": value can't be deserialized into std::set-like container!)"},
        {R"({"files":[],"transforms":[1]})",
         R"(error reading field "transforms": value is not std::string)"},
        {R"({"files":[],"fields":[]})",
         R"(error reading field "fields": value can't be deserialized into std::map-like container!)"},
        {R"({"files":[],"fields":{"a":"1","a":2}})",
         R"(error reading field "fields": value is not std::string)"},
        {R"({"files":[],"exportable":null})",
         R"(error reading field "exportable": non nullable field is null)"},
        {R"({"files":[],"exportable":true})",
         R"(error reading field "exportable": value is not std::string)"},
        {R"({"files":[{"name":"a","type":"t","value":null}]})",
         R"(error reading field "files": error reading field "value": non nullable field is null)"},
        {"", "JSON parse error: 'The document is empty.' (offset: 0)"},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(readError(c.text), c.error) << c.text;
    }
}

TEST(JsonBinding, ForeignErrorsOfADescriptionPassUnwrapped)
{
    EXPECT_THROW(json::from_json<bound::HoldsRefusing>(R"({"inner":{}})"), std::out_of_range);
    EXPECT_THROW(json::to_json(bound::HoldsRefusing{}), std::out_of_range);
}

TEST(JsonBinding, FirstMemberWithAKeyWins)
{
    // The third value is null, which would be refused if it were read, so members after the first
    // aren't even checked.
    const Request request = json::from_json<Request>(
        R"({"files":[],"exportable":"first","exportable":"second","exportable":null})");
    EXPECT_EQ(request.exportable, "first");
}

TEST(JsonBinding, ByteOrderMarkIsSkippedAndCountsInOffsets)
{
    EXPECT_EQ(json::from_json<Request>("\xEF\xBB\xBF{\"files\":[],\"keyUsage\":\"k\"}").keyUsage,
              "k");
    // Without the mark's 3 bytes the closing brace stands at offset 12; 12 + 3 = 15.
    EXPECT_EQ(readError("\xEF\xBB\xBF{\"files\":[],}"),
              "JSON parse error: 'Missing a name for object member.' (offset: 15)");
    // Only a leading mark is skipped.
    EXPECT_EQ(readError(" \xEF\xBB\xBF{}"), "JSON parse error: 'Invalid value.' (offset: 1)");
}

TEST(JsonBinding, TextAfterTheValueOrAfterANulIsRefused)
{
    // The object takes offsets 0 to 11, so the second one starts at 13 after the space, and a NUL
    // right after the object is at 12. The explicit length of 15 below keeps that NUL and what
    // follows it in the string.
    EXPECT_EQ(
        readError(R"({"files":[]} {})"),
        "JSON parse error: 'The document root must not be followed by other values.' (offset: 13)");
    EXPECT_EQ(
        readError(std::string("{\"files\":[]}\0{}", 15)),
        "JSON parse error: 'The document root must not be followed by other values.' (offset: 12)");
    EXPECT_EQ(
        readError(std::string("{\"files\":[]}  \0", 15)),
        "JSON parse error: 'The document root must not be followed by other values.' (offset: 14)");
    EXPECT_EQ(json::from_json<Request>("\t{\"files\":[]}\r\n ").exportable, "true");
}

TEST(JsonBinding, DeepNestingIsRefusedBeforeItExhaustsTheStack)
{
    // The brackets start at offset 19, after the text before them, so the 1000th is at 1018. The
    // key `deep` is unknown to the record, but the levels of its value count as well.
    const auto nested = [](std::size_t depth) {
        return R"({"files":[],"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // The outer object and 999 arrays make 1000 levels, the most that is read.
    EXPECT_EQ(json::from_json<Request>(nested(999)).exportable, "true");
    // The 1001st level (the bracket at offset 1018) ends the parse just after it.
    EXPECT_EQ(readError(nested(1000)),
              "JSON parse error: 'Terminate parsing due to Handler error.' (offset: 1019)");
    // A million levels stop at the same offset, which shows that the depth read doesn't grow with
    // the text.
    EXPECT_EQ(readError(nested(1000000)),
              "JSON parse error: 'Terminate parsing due to Handler error.' (offset: 1019)");
}

TEST(JsonBinding, StringsKeepEveryByteInBothDirections)
{
    std::string all;
    // Bytes from 0x80 on don't form valid UTF-8 in this order; they must still go through
    // unchanged both ways.
    for (int c = 0; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    Request request;
    request.keyUsage = all;
    // The lengths are given because a literal would otherwise end at its NUL.
    request.fields[std::string("k\0ey", 4)] = std::string("\0v", 2);
    const std::string text = json::to_json(request);
    EXPECT_NE(text.find(R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000B\f\r)"
                        R"(\u000E\u000F\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018)"
                        R"(\u0019\u001A\u001B\u001C\u001D\u001E\u001F !\"#$%&'()*+,-./0123456789)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("k\u0000ey":"\u0000v")"), std::string::npos);
    const Request back = json::from_json<Request>(text);
    EXPECT_EQ(back.keyUsage, all);
    EXPECT_EQ(back.fields, request.fields);
}

TEST(JsonBinding, StreamAndInPlaceReadsMatchTheTextRead)
{
    const std::string text = R"({"files":[{"name":"n","type":"t"}],"fields":{"a":"1"}})";
    std::istringstream in(text);
    Request fromStream;
    json::from_stream(in, fromStream);
    // The in-place read takes the buffer over and decodes inside it, so it gets a copy; `text` is
    // needed again below.
    std::string buffer = text;
    Request inPlace;
    json::from_json(std::move(buffer), inPlace);
    EXPECT_EQ(json::to_json(fromStream), json::to_json(json::from_json<Request>(text)));
    EXPECT_EQ(json::to_json(inPlace), json::to_json(fromStream));
}

TEST(JsonBinding, SyntaxErrorsReadAsPlainRapidJsonReportsThem)
{
    // The binding parses in place and iteratively; its texts and offsets must still be those
    // of RapidJSON's ordinary parse.
    const char *texts[] = {
        "{",
        "}",
        "[1,]",
        "{\"a\" 1}",
        "{\"a\":}",
        "{\"a\":1,}",
        "{\"a\":\"x}",
        "\"\\u12\"",
        "\"\\q\"",
        "tru",
        "nul",
        "-",
        "1e",
        "01",
        "[1 2]",
        "{\"a\":1 \"b\":2}",
        "\"a\u0001b\"",
        "{} {}",
        "  ",
        "/* c */ {}",
    };
    for (const char *text : texts) {
        rapidjson::Document plain;
        plain.Parse(text, std::strlen(text));
        ASSERT_TRUE(plain.HasParseError()) << text;
        const std::string expected = std::string("JSON parse error: '")
                                     + rapidjson::GetParseError_En(plain.GetParseError())
                                     + "' (offset: " + std::to_string(plain.GetErrorOffset()) + ")";
        // These texts lack `files` as well, but the syntax error must come first, before any field
        // is read.
        EXPECT_EQ(readError(text), expected) << text;
    }
}

TEST(JsonBinding, UnpairedSurrogateEscapesAreReadAsTheReplacementCharacter)
{
    // An escape of one half of a surrogate pair has no UTF-8 form: it reads as U+FFFD. Pairs,
    // other escapes and text that only looks like an escape stay as they are.
    const std::string replacement = "\xEF\xBF\xBD";

    const struct
    {
        const char *value;
        std::string read;
    } cases[] = {
        {R"("\ud800")", replacement},
        {R"("\uDC00x")", replacement + "x"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud800\ud800\udc00")", replacement + "\xF0\x90\x80\x80"},
        {R"("\udc00\ud800")", replacement + replacement},
        {R"("\ud800\u0041")", replacement + "A"},
        {R"("\ud800\n")", replacement + "\n"},
        {R"("\\ud800")", "\\ud800"},
        {R"("\\\ud800")", "\\" + replacement},
        {R"("\uFFFD\u00e9")", replacement + "\xC3\xA9"},
    };

    for (const auto &c : cases) {
        Request request;
        json::from_json(std::string(R"({"files":[],"keyUsage":)") + c.value + "}", request);
        EXPECT_EQ(request.keyUsage, c.read) << c.value;
    }
    // A broken escape after an unpaired half is still refused where RapidJSON refuses it.
    EXPECT_EQ(readError(R"({"files":[],"keyUsage":"\ud800\u12"})"),
              "JSON parse error: 'Incorrect hex digit after \\u escape in string.' (offset: 30)");
}

TEST(JsonBinding, StringsAreWrittenAsRapidJsonWritesThem)
{
    std::string everyByte;
    for (int c = 0; c < 256; ++c) {
        everyByte += static_cast<char>(c);
    }
    // A fixed seed gives the same values in every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::string> values = {
        "", "\"", "\\", "x", "подпись", everyByte, everyByte + everyByte};
    for (std::size_t size : {7u, 8u, 9u, 15u, 16u, 17u, 1000u, 70000u}) {
        for (int density : {0, 1, 16, 200}) {
            std::string value;
            while (value.size() < size) {
                const auto byte = static_cast<char>(random());
                // `density` is out of 256: 0 gives lower-case letters only, 16 a free byte in
                // about 1 of 16 places, 200 in about 4 of 5.
                value += density > 0 && static_cast<int>(random() % 256) < density
                             ? byte
                             : static_cast<char>('a' + random() % 26);
            }
            values.push_back(value);
        }
    }
    for (const auto &value : values) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartObject();
        // Lengths are passed because the values can hold a NUL. Each value serves as a key and as
        // an element, with "after" behind it to show that writing goes on rightly past its end.
        writer.Key(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        writer.StartArray();
        writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        writer.String("after");
        writer.EndArray();
        writer.EndObject();
        const std::map<std::string, std::vector<std::string>> written = {{value, {value, "after"}}};
        EXPECT_EQ(json::to_json(written), std::string(buffer.GetString(), buffer.GetSize()))
            << value.size();
    }
}

// Strings decoded in place are copied in runs between the bytes that need the parser; what
// comes out, and where a bad string is refused, is what RapidJSON's own parse makes of it.
TEST(JsonBinding, StringsDecodedInPlaceAreWhatTheParserMakesOfThem)
{
    std::mt19937 random(20261217);
    const std::vector<std::string> pieces = {"a",
                                             "bcdefghijklmnopq",
                                             "\\\"",
                                             "\\\\",
                                             "\\n",
                                             "\\u0416",
                                             "\\ud83d\\ude00",
                                             "Ж",
                                             "\xFF",
                                             "\\/",
                                             "\\t",
                                             std::string(40, 'x')};
    std::vector<std::string> texts = {R"({"a":""})", R"({"a":"\"","b":"x\\"})"};
    for (int n = 0; n < 300; ++n) {
        std::string value;
        const int count = static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) {
            value += pieces[random() % pieces.size()];
        }
        // The same value stands as a key, an array element and a nested value, so that decoding
        // one string in the buffer must not spoil the next.
        texts.push_back("{\"" + value + "\":[\"" + value + "\",{\"k\":\"" + value + "\"}]}");
    }
    // Refused strings: a control byte, a bad escape, a missing quote.
    for (const char *bad : {"{\"a\":\"xy\x01z\"}", "{\"a\":\"xyz\\q\"}", "{\"a\":\"xyzzy"}) {
        texts.emplace_back(bad);
    }
    for (const auto &text : texts) {
        rapidjson::Document expected;
        expected.Parse(text.c_str(), text.size());
        // Decoding writes into the buffer, so it works on a copy and `text` stays whole for the
        // messages. Declared before `actual`, the buffer also outlives it and the strings in it.
        std::string buffer = text;
        rapidjson::Document actual;
        std::string error;
        try {
            json::detail::parseInSitu(buffer.data(), buffer.size(), actual);
        } catch (const json::Error &e) {
            error = e.what();
        }
        // Only the offset is compared here. If `parseInSitu` took a text that RapidJSON refuses,
        // `error` would be empty and the search would fail.
        if (expected.HasParseError()) {
            EXPECT_NE(error.find("(offset: " + std::to_string(expected.GetErrorOffset()) + ")"),
                      std::string::npos)
                << text << ": " << error;
            continue;
        }
        ASSERT_EQ(error, "") << text;
        EXPECT_TRUE(actual == expected) << text;
    }
}

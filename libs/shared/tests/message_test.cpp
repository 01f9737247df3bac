/*
 * Pins the JSON form of messages and file documents: the exact text written, the exact error text
 * for refused input, and what a read leaves in an object that already held values. Most tests
 * write or read a Message through format::to_json and format::from_json and compare whole strings,
 * so key order and escapes count as part of the format. Inputs are built from one shortest valid
 * message, extended by a helper. The last tests check that the computed size agrees with the
 * writer and that broken UTF-8 is replaced before writing.
 */
#include "shared/message.h"

#include "shared/crypto_file.h"
#include "shared/encoding.h"
#include "shared/file_info_json.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

using namespace orvalen::plugin;
using format::Message;

namespace {

// Left without its closing brace so that a test can append members; whoever uses it directly must
// add the "}" itself.
const std::string minimal =
    R"({"id":"1","module":{"type":"system","version":"1"},"method":{"type":"echo"})";

// Reads into a fresh Message and turns the outcome into a string that a table can compare. Only
// json::Error is caught; another exception leaves the function and fails the test.
std::string readError(const std::string &text)
{
    Message message;
    try {
        format::from_json(text, message);
    } catch (const json::Error &error) {
        return error.what();
    }
    // A text no expected error equals, so input that is wrongly accepted fails the comparison.
    return "<no error>";
}

// `minimal` with `members` added at its end.
std::string with(const std::string &members)
{
    // Supplies the comma and the closing brace, so `members` must be non-empty and carry neither
    // at its ends.
    return minimal + "," + members + "}";
}

} // namespace

// Default-constructed fields are not left out: texts appear as "", routes as [] and profile as {}.
// A reader can therefore rely on every key being there.
TEST(MessageJson, EmptyMessageIsWrittenWithEveryKey)
{
    EXPECT_EQ(
        format::to_json(Message{}),
        R"({"id":"","module":{"type":"","version":""},"method":{"type":"","data":"","result":""},)"
        R"("error":"","code":"","errorMessage":"","node":"","mode":"",)"
        R"("meta":{"format":{"type":"","version":"","category":""},"id":"",)"
        R"("content":{"type":"","charset":"","transferEncoding":""},"routes":[],"profile":{},)"
        R"("userAgent":"","chunk":"","chunks":""}})");
}

// Fixes the values that messages built from the template start with; other tests here rely on its
// node "node" and content type "application/json".
TEST(MessageJson, TemplateGolden)
{
    EXPECT_EQ(format::to_json(format::messageTemplate),
              R"({"id":"id","module":{"type":"","version":"1.0.0.0"},)"
              R"("method":{"type":"","data":"","result":""},)"
              R"("error":"","code":"","errorMessage":"","node":"node","mode":"",)"
              R"("meta":{"format":{"type":"message","version":"1.0.0.0","category":""},"id":"",)"
              R"("content":{"type":"application/json","charset":"utf8","transferEncoding":""},)"
              R"("routes":[],"profile":{},"userAgent":"","chunk":"","chunks":""}})");
}

// A failure inside a nested object is reported from the outside in, one "error reading field"
// prefix for each level, so the text gives the path to the bad value. Absent and null differ:
// `minimal` parses without "error" and "meta", yet a null in either is refused. Once "meta" is
// present, its "format" with a "version" becomes mandatory.
TEST(MessageJson, MalformedInputsAreRefusedWithTheirTexts)
{
    // Offsets count bytes from zero. `minimal` is 75 bytes long, so in minimal + "}{}" the root
    // closes at offset 75 and the second value starts at 76, the number reported. In {"id":"1",}
    // the comma is at 9 and the brace, found where a name should be, is at 10.
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {with(R"("code":0)"), R"(error reading field "code": value is not std::string)"},
        {with(R"("mode":true)"), R"(error reading field "mode": value is not std::string)"},
        {with(R"("node":{})"), R"(error reading field "node": value is not std::string)"},
        {R"({"id":"1","module":{"type":"s","version":"1"},"method":{"type":"e","data":[]}})",
         R"(error reading field "method": error reading field "data": value is not std::string)"},
        {R"({"module":{"type":"s","version":"1"},"method":{"type":"e"}})",
         R"(error reading field "id": mandatory field doesn't exist)"},
        {R"({"id":"1","module":{"type":"s"},"method":{"type":"e"}})",
         R"(error reading field "module": error reading field "version": mandatory field doesn't exist)"},
        {R"({"id":"1","module":"s","method":{"type":"e"}})",
         R"(error reading field "module": error reading field "type": unable to extract field "type": parent json type must be object)"},
        {R"({"id":"1","module":{"type":"s","version":"1"},"method":{}})",
         R"(error reading field "method": error reading field "type": mandatory field doesn't exist)"},
        {with(R"("meta":{"format":{"type":"message"}})"),
         R"(error reading field "meta": error reading field "format": error reading field "version": mandatory field doesn't exist)"},
        {with(R"("meta":{})"),
         R"(error reading field "meta": error reading field "format": mandatory field doesn't exist)"},
        {with(R"("meta":[])"),
         R"(error reading field "meta": error reading field "format": unable to extract field "format": parent json type must be object)"},
        {with(R"("meta":{"format":{"type":"m","version":"1"},"routes":{}})"),
         R"(error reading field "meta": error reading field "routes": value can't be deserialized into std::set-like container!)"},
        {with(R"("meta":{"format":{"type":"m","version":"1"},"routes":["x"]})"),
         R"(error reading field "meta": error reading field "routes": error reading field "node": unable to extract field "node": parent json type must be object)"},
        {with(R"("meta":{"format":{"type":"m","version":"1"},"profile":[]})"),
         R"(error reading field "meta": error reading field "profile": value can't be deserialized into std::map-like container!)"},
        {with(R"("meta":{"format":{"type":"m","version":"1"},"profile":{"a":1}})"),
         R"(error reading field "meta": error reading field "profile": value is not std::string)"},
        {with(R"("meta":{"format":{"type":"m","version":"1"},"content":{"charset":null}})"),
         R"(error reading field "meta": error reading field "content": error reading field "charset": non nullable field is null)"},
        {with(R"("error":null)"), R"(error reading field "error": non nullable field is null)"},
        {with(R"("meta":null)"), R"(error reading field "meta": non nullable field is null)"},
        {"[" + minimal + "}]",
         R"(error reading field "id": unable to extract field "id": parent json type must be object)"},
        {R"({"id":"1",})", "JSON parse error: 'Missing a name for object member.' (offset: 10)"},
        {R"({"id" "1"})",
         "JSON parse error: 'Missing a colon after a name of object member.' (offset: 6)"},
        {R"({"id":"1)",
         "JSON parse error: 'Missing a closing quotation mark in string.' (offset: 8)"},
        {R"({"id":"\x"})", "JSON parse error: 'Invalid escape character in string.' (offset: 7)"},
        {minimal + "}{}",
         "JSON parse error: 'The document root must not be followed by other values.' (offset: "
         "76)"},
        {"", "JSON parse error: 'The document is empty.' (offset: 0)"},
    };

    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the input is
    // printed with it.
    for (const auto &c : cases) {
        EXPECT_EQ(readError(c.text), c.error) << c.text;
    }
}

TEST(MessageJson, MissingOptionalKeysKeepTheirValuesAndUnknownKeysAreDropped)
{
    // Starting from the template gives the untouched fields non-empty values, which shows that a
    // missing key keeps the old value instead of resetting it.
    Message message = format::messageTemplate;
    format::from_json(minimal + R"(,"extra":{"x":[1,2]},"mode":"debug"})", message);
    EXPECT_EQ(message.id, "1");
    EXPECT_EQ(message.mode, "debug");
    EXPECT_EQ(message.node, "node");
    EXPECT_EQ(message.meta.content.type, "application/json");

    // The same missing keys read into a default message stay at their defaults, so reading fills
    // in nothing from the template.
    Message fresh;
    format::from_json(minimal + R"(,"extra":1})", fresh);
    EXPECT_EQ(fresh.meta.format, format::Format{});
    EXPECT_EQ(fresh.meta.content.transferEncoding, "");
    // An unknown key is not carried along: reading and writing again loses it.
    EXPECT_EQ(format::to_json(fresh).find("extra"), std::string::npos);
}

// Six routes go in and five come out: the two with time "b" and node "x" are equal though their
// keys come in another order, and the set keeps one. The empty route sorts first because its time
// is "". For the repeated profile key "b" the first value, "2", stays.
TEST(MessageJson, RoutesAreSortedByTimeThenNodeAndProfileByKey)
{
    Message message;
    format::from_json(with(R"("meta":{"format":{"type":"m","version":"1"},
        "routes":[{"time":"b","node":"x"},{"time":"a","node":"y"},{"node":"x","time":"b"},
                  {"time":"a","node":"b"},{"time":"a"},{}],
        "profile":{"b":"2","a":"1","b":"3"}})"),
                      message);
    const std::string text = format::to_json(message);
    EXPECT_NE(
        text.find(R"("routes":[{"node":"","time":""},{"node":"","time":"a"},)"
                  R"({"node":"b","time":"a"},{"node":"y","time":"a"},{"node":"x","time":"b"}],)"
                  R"("profile":{"a":"1","b":"2"})"),
        std::string::npos)
        << text;

    // Routes and profile are emptied before reading.
    format::from_json(
        with(R"("meta":{"format":{"type":"m","version":"1"},"routes":[],"profile":{}})"), message);
    // `message` still held the entries of the first read, so empty containers here show that a
    // read replaces them and does not merge.
    EXPECT_TRUE(message.meta.routes.empty());
    EXPECT_TRUE(message.meta.profile.empty());
}

TEST(MessageJson, DataWithCyrillicNulAndControlCharactersRoundTrips)
{
    Message message = format::messageTemplate;
    // Covers all 32 control characters, then the quote, backslash, slash and DEL, with a NUL at
    // the very end, where code that treats the text as a C string would lose it.
    std::string data = "Привет, мир! «ёЁ» ";
    for (int c = 0; c < 0x20; ++c) {
        data += static_cast<char>(c);
    }
    data += std::string("\0\"\\/\x7f\0", 6);
    message.method.data = data;
    // The length is given because of the NUL inside: three Cyrillic letters take 6 bytes, the NUL
    // 1 and five more letters 10, which makes 17.
    message.meta.profile["ключ"] = std::string("зна\0чение", 17);
    message.meta.routes.insert({"node", format::routeTime()});

    const std::string text = format::to_json(message);
    EXPECT_NE(text.find(R"("data":"Привет, мир! «ёЁ» \u0000\u0001)"), std::string::npos) << text;
    // Unicode escapes use upper-case hex digits, and the slash and DEL are written as they are.
    // DEL sits in an ordinary literal of its own because a raw string would keep \x7f as four
    // characters.
    EXPECT_NE(text.find(R"(\u001E\u001F\u0000\"\\/)"
                        "\x7f"
                        R"(\u0000")"),
              std::string::npos);

    Message back;
    format::from_json(text, back);
    EXPECT_EQ(back.method.data, data);
    EXPECT_EQ(back.meta.profile, message.meta.profile);
    // Writing the message again and comparing covers the fields that are not checked one by one.
    EXPECT_EQ(format::to_json(back), text);

    // A UTF-8 byte order mark in front of the document is skipped when reading from a stream.
    std::istringstream in("\xEF\xBB\xBF" + text);
    Message fromStream;
    format::from_stream(in, fromStream);
    EXPECT_EQ(format::to_json(fromStream), text);
}

TEST(MessageJson, RouteTimeIsLocalDayMonthYearAndTime)
{
    // The tests run with TZ=UTC.
    EXPECT_EQ(format::routeTime(std::time_t(0)), "01.01.1970, 00:00:00");
    // This is one second before midnight UTC on 1 January 2026, so a wrong zone or an off-by-one
    // in the month or year changes the text.
    EXPECT_EQ(format::routeTime(std::time_t(1767225599)), "31.12.2025, 23:59:59");
    // The current time cannot be compared with a constant, so only its shape is checked.
    EXPECT_TRUE(
        std::regex_match(format::routeTime(), std::regex(R"(\d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d)")));
}

TEST(DocumentJson, FileInfoAndCryptoFileGoldenAndReading)
{
    EXPECT_EQ(
        json::to_json(FileInfo{}),
        R"({"id":"","name":"","path":"","content":"","contentEncoding":"","contentFormat":""})");
    // The crypto document has the fields of FileInfo plus "hash", which stands between
    // "contentEncoding" and "contentFormat".
    EXPECT_EQ(crypto::format::to_json(crypto::format::File{}),
              R"({"id":"","name":"","path":"","content":"","contentEncoding":"",)"
              R"("hash":{"algorithm":"","value":""},"contentFormat":""})");

    // Keys arrive out of order, with an unknown "x" and without "path". The preset path survives,
    // a hash without "algorithm" is accepted, and writing brings back the fixed order.
    crypto::format::File file;
    file.path = "kept";
    crypto::format::from_json(
        R"({"contentFormat":"ucs2le","hash":{"value":"ab"},"id":"1","content":"QUJD","x":1})",
        file);
    EXPECT_EQ(file.id, "1");
    EXPECT_EQ(file.path, "kept");
    EXPECT_EQ(file.content, "QUJD");
    EXPECT_EQ(file.contentFormat, "ucs2le");
    EXPECT_EQ(file.hash.algorithm, "");
    EXPECT_EQ(file.hash.value, "ab");
    EXPECT_EQ(crypto::format::to_json(file),
              R"({"id":"1","name":"","path":"kept","content":"QUJD","contentEncoding":"",)"
              R"("hash":{"algorithm":"","value":"ab"},"contentFormat":"ucs2le"})");

    // None of these documents is refused for a missing field; they fail on a wrong type, a null or
    // text after the root. In the last one the object takes offsets 0 to 9 and the space 10, so
    // the x is reported at 11.
    const struct
    {
        const char *text;
        const char *error;
    } cases[] = {
        {R"({"hash":"x"})",
         R"(error reading field "hash": error reading field "algorithm": unable to extract field "algorithm": parent json type must be object)"},
        {R"({"hash":{"value":1}})",
         R"(error reading field "hash": error reading field "value": value is not std::string)"},
        {R"({"name":null})", R"(error reading field "name": non nullable field is null)"},
        {R"({"id":"1"})"
         " x",
         "JSON parse error: 'The document root must not be followed by other values.' (offset: "
         "11)"},
    };

    for (const auto &c : cases) {
        try {
            json::from_json<crypto::format::File>(c.text);
            // Reached only when the read did not throw; it records the failure and lets the loop
            // go on.
            ADD_FAILURE() << c.text;
        } catch (const json::Error &error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
    try {
        json::from_json<FileInfo>(R"({"contentEncoding":5})");
        ADD_FAILURE();
    } catch (const json::Error &error) {
        EXPECT_STREQ(error.what(),
                     R"(error reading field "contentEncoding": value is not std::string)");
    }
}

// jsonSize() has to count the escapes without writing them, so it must follow each rule of the
// writer. A change to one without the other shows here.
TEST(MessageJson, JsonSizeIsTheLengthOfTheWrittenText)
{
    // All 256 byte values, so every escape occurs, along with bytes that are no UTF-8.
    std::string everyByte;
    for (int c = 0; c < 256; ++c) {
        everyByte += static_cast<char>(c);
    }
    const std::string values[] = {"", "plain", "\"quoted\" \\ back", everyByte, "подпись"};
    // Data and result take every pairing of the values, so an error in one field's count cannot
    // hide behind a fixed value in the other.
    for (const auto &data : values) {
        for (const auto &result : values) {
            format::Message message = format::messageTemplate;
            message.method.data = data;
            message.method.result = result;
            // Two bytes that are written as three characters, since the newline becomes a
            // backslash and an n.
            message.error = "e\n";
            message.meta.routes.insert({"n", "t"});
            EXPECT_EQ(format::jsonSize(message), format::to_json(message).size())
                << data.size() << " " << result.size();
        }
    }
}

// Bytes that are no UTF-8 in any text of a message, set and map entries included, are written
// as U+FFFD; a message that is UTF-8 already is left as it is.
TEST(MessageJson, EveryTextIsMadeWellFormedUtf8)
{
    // Four bytes that each count as broken: 0xFF never occurs in UTF-8, and ED A0 80 would encode
    // a surrogate, which UTF-8 forbids. Each gives one U+FFFD, hence the four replacements
    // expected below.
    const std::string bad = "\xFF\xED\xA0\x80";
    format::Message message;
    // A text field added to the message should be added to this list too, or nothing here checks
    // that it is repaired.
    for (std::string *text : {&message.id,
                              &message.node,
                              &message.mode,
                              &message.code,
                              &message.errorMessage,
                              &message.error,
                              &message.module.type,
                              &message.module.version,
                              &message.method.type,
                              &message.method.data,
                              &message.method.result,
                              &message.meta.format.type,
                              &message.meta.format.version,
                              &message.meta.format.category,
                              &message.meta.content.type,
                              &message.meta.content.charset,
                              &message.meta.content.transferEncoding,
                              &message.meta.id,
                              &message.meta.userAgent,
                              &message.meta.chunk,
                              &message.meta.chunks}) {
        *text = "x" + bad;
    }
    // One sound and one broken entry in each container. Set elements and map keys are const, so a
    // broken one cannot be edited in place and has to be put in anew.
    message.meta.routes = {{"plugin", "01.01.2026, 10:00:00"}, {"node" + bad, "time" + bad}};
    message.meta.profile = {{"key" + bad, "value" + bad}, {"plain", "text"}};
    EXPECT_TRUE(format::makeWellFormedUtf8(message));

    const std::string text = format::to_json(message);
    EXPECT_TRUE(isWellFormedUtf8(text)) << text;
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(message.errorMessage, "x" + r + r + r + r);
    // Still two: the repaired route took the place of the broken one and was not added beside it.
    EXPECT_EQ(message.meta.routes.size(), 2u);
    EXPECT_EQ(message.meta.routes.count({"node" + r + r + r + r, "time" + r + r + r + r}), 1u);
    EXPECT_EQ(message.meta.profile.at("key" + r + r + r + r), "value" + r + r + r + r);
    EXPECT_EQ(message.meta.profile.at("plain"), "text");

    const std::string before = format::to_json(message);
    // The result tells whether anything was changed, so a second run over the repaired message
    // returns false and leaves the written text the same.
    EXPECT_FALSE(format::makeWellFormedUtf8(message));
    EXPECT_EQ(format::to_json(message), before);
}

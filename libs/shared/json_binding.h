#pragma once

#include "shared/export.h"
#include "shared/json_escape.h"

#include <boost/throw_exception.hpp>
#include <rapidjson/document.h>
#include <rapidjson/writer.h>

#include <forward_list>
#include <istream>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The binding of the system's records to JSON over RapidJSON.
///
/// A record is bound by one description, a function template found by argument-dependent
/// lookup in the record's namespace:
///
///     template <class Io>
///     void jsonIo(Io &io, Record &record)
///     {
///         io & json::mandatory(keys::type, record.type) & json::optional(keys::state, record.state);
///     }
///
/// The same description reads (`json::Reader`) and writes (`json::Writer`), so both visit the
/// keys in the order the description lists them; `Io::reading` tells the two apart where a
/// record needs a step of its own.
///
/// Field values may be `std::string`, a bound record, `std::set`, `std::vector`, `std::list` or
/// `std::forward_list` of those, and `std::map` from `std::string` to those. Strings carry their
/// length: NUL and every other byte pass through unchanged in both directions.
namespace orvalen::plugin::json {

/// The binding's error: a reading, writing or parsing failure with its full text.
class PLUGIN_EXPORT Error : public std::runtime_error
{
public:
    explicit Error(const std::string &text);
    ~Error() override;
};

/// A key of a record's JSON object.
using Key = std::string_view;

/// A key that must be present when read; always written.
template <class T>
struct MandatoryField
{
    Key key;
    T &value;
};

/// A key that may be absent when read (the field then keeps its value); always written.
template <class T>
struct OptionalField
{
    Key key;
    T &value;
};

/// A key that may be absent when read (the field then takes the default); written only when
/// the field differs from the default.
template <class T>
struct DefaultedField
{
    Key key;
    T &value;
    T defaultValue;
};

template <class T>
MandatoryField<T> mandatory(Key key, T &value)
{
    return {key, value};
}

template <class T>
OptionalField<T> optional(Key key, T &value)
{
    return {key, value};
}

template <class T, class D>
DefaultedField<T> optional(Key key, T &value, D &&defaultValue)
{
    return {key, value, T(std::forward<D>(defaultValue))};
}

class Reader;
class Writer;

/// The output stream of the writer: the JSON text goes straight into a string, so the finished
/// text is not copied out of a buffer.
class StringOutput final
{
public:
    using Ch = char;

    /// `text` must outlive the stream.
    explicit StringOutput(std::string &text)
        : text_(text)
    {}

    void Put(char c) { text_.push_back(c); }

    void Flush() {}

    /// Appends `value` as a JSON string value, in its quotes, as `json::appendString` writes it.
    void appendString(std::string_view value) { json::appendString(text_, value); }

    /// Makes room for `count` more bytes at once, so that a long value grows the text once.
    void reserveMore(std::size_t count)
    {
        if (text_.capacity() - text_.size() < count) {
            text_.reserve(text_.size() + count);
        }
    }

private:
    std::string &text_;
};

namespace detail {

[[noreturn]] PLUGIN_EXPORT void throwError(std::string text);

/// Raises `inner` again with the prefix, the key in double quotes and ": " before its text.
[[noreturn]] PLUGIN_EXPORT void rethrowInField(const char *prefix, Key key, const Error &inner);

void readValue(const rapidjson::Value &json, std::string &value);
template <class T, class C, class A>
void readValue(const rapidjson::Value &json, std::set<T, C, A> &value);
template <class T, class A>
void readValue(const rapidjson::Value &json, std::vector<T, A> &value);
template <class T, class A>
void readValue(const rapidjson::Value &json, std::list<T, A> &value);
template <class T, class A>
void readValue(const rapidjson::Value &json, std::forward_list<T, A> &value);
template <class V, class C, class A>
void readValue(const rapidjson::Value &json, std::map<std::string, V, C, A> &value);
template <class T>
void readValue(const rapidjson::Value &json, T &record);

void writeValue(Writer &out, const std::string &value);
template <class T, class C, class A>
void writeValue(Writer &out, const std::set<T, C, A> &value);
template <class T, class A>
void writeValue(Writer &out, const std::vector<T, A> &value);
template <class T, class A>
void writeValue(Writer &out, const std::list<T, A> &value);
template <class T, class A>
void writeValue(Writer &out, const std::forward_list<T, A> &value);
template <class V, class C, class A>
void writeValue(Writer &out, const std::map<std::string, V, C, A> &value);
template <class T>
void writeValue(Writer &out, const T &record);

} // namespace detail

/// Reads the fields of one record from a JSON value, in the order of the description.
///
/// For each key: the value must be an object; the first member with the key counts; an absent
/// key follows the field's presence rule; null is refused; unknown keys are ignored. A failure
/// inside a key is raised again with the prefix "error reading field \"<key>\": ".
class Reader final
{
public:
    static constexpr bool reading = true;

    /// `json` must outlive the reader.
    explicit Reader(const rapidjson::Value &json)
        : json_(json)
    {}

    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    template <class T>
    Reader &operator&(const MandatoryField<T> &field)
    {
        if (const rapidjson::Value *member = find(field.key, true)) {
            readMember(field.key, *member, field.value);
        }
        return *this;
    }

    template <class T>
    Reader &operator&(const OptionalField<T> &field)
    {
        if (const rapidjson::Value *member = find(field.key, false)) {
            readMember(field.key, *member, field.value);
        }
        return *this;
    }

    template <class T>
    Reader &operator&(const DefaultedField<T> &field)
    {
        if (const rapidjson::Value *member = find(field.key, false)) {
            readMember(field.key, *member, field.value);
        } else {
            field.value = field.defaultValue;
        }
        return *this;
    }

    /// The JSON value being read.
    const rapidjson::Value &json() const { return json_; }

private:
    /// The first member named `key`, or null when there is none and the key may be absent.
    /// Raises the key's error when the value is not an object or a mandatory key is missing.
    const rapidjson::Value *find(Key key, bool mandatory) const;

    template <class T>
    void readMember(Key key, const rapidjson::Value &member, T &value) const
    {
        try {
            if (member.IsNull()) {
                detail::throwError("non nullable field is null");
            }
            detail::readValue(member, value);
        } catch (const Error &error) {
            detail::rethrowInField("error reading field ", key, error);
        }
    }

    const rapidjson::Value &json_;
};

/// Writes the fields of one record as members of the JSON object being written, in the order
/// of the description. A failure inside a key is raised with the prefix
/// "error writing field \"<key>\": ".
class Writer final
{
public:
    static constexpr bool reading = false;

    using Output = rapidjson::Writer<StringOutput>;

    /// `output` and `stream`, the output's stream, must outlive the writer.
    Writer(Output &output, StringOutput &stream)
        : output_(output)
        , stream_(stream)
    {}

    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    template <class T>
    Writer &operator&(const MandatoryField<T> &field)
    {
        writeMember(field.key, field.value);
        return *this;
    }

    template <class T>
    Writer &operator&(const OptionalField<T> &field)
    {
        writeMember(field.key, field.value);
        return *this;
    }

    template <class T>
    Writer &operator&(const DefaultedField<T> &field)
    {
        if (!(field.value == field.defaultValue)) {
            writeMember(field.key, field.value);
        }
        return *this;
    }

    /// The underlying RapidJSON writer.
    Output &output() { return output_; }

    /// The stream the output writes to.
    StringOutput &stream() { return stream_; }

    /// Notes the result of a RapidJSON writer call; a refused call fails the whole document.
    void check(bool accepted) { accepted_ = accepted_ && accepted; }

    /// Whether every call so far was accepted.
    bool accepted() const { return accepted_; }

    /// Writes one member: the key, then the value.
    template <class T>
    void writeMember(Key key, const T &value)
    {
        try {
            writeKey(key);
            detail::writeValue(*this, value);
        } catch (const Error &error) {
            detail::rethrowInField("error writing field ", key, error);
        }
    }

private:
    void writeKey(Key key);

    Output &output_;
    StringOutput &stream_;
    bool accepted_ = true;
};

namespace detail {

template <class T, class C, class A>
void readValue(const rapidjson::Value &json, std::set<T, C, A> &value)
{
    if (!json.IsArray()) {
        throwError("value can't be deserialized into std::set-like container!");
    }
    value.clear();
    for (const rapidjson::Value &element : json.GetArray()) {
        T item{};
        readValue(element, item);
        value.insert(std::move(item));
    }
}

template <class Sequence>
void readSequence(const rapidjson::Value &json, Sequence &value)
{
    if (!json.IsArray()) {
        throwError("value is not an array");
    }
    value.clear();
    for (const rapidjson::Value &element : json.GetArray()) {
        value.emplace_back();
        readValue(element, value.back());
    }
}

template <class T, class A>
void readValue(const rapidjson::Value &json, std::vector<T, A> &value)
{
    if (json.IsArray()) {
        value.reserve(json.Size());
    }
    readSequence(json, value);
}

template <class T, class A>
void readValue(const rapidjson::Value &json, std::list<T, A> &value)
{
    readSequence(json, value);
}

template <class T, class A>
void readValue(const rapidjson::Value &json, std::forward_list<T, A> &value)
{
    if (!json.IsArray()) {
        throwError("value is not an array");
    }
    value.clear();
    auto last = value.before_begin();
    for (const rapidjson::Value &element : json.GetArray()) {
        last = value.emplace_after(last);
        readValue(element, *last);
    }
}

template <class V, class C, class A>
void readValue(const rapidjson::Value &json, std::map<std::string, V, C, A> &value)
{
    if (!json.IsObject()) {
        throwError("value can't be deserialized into std::map-like container!");
    }
    value.clear();
    for (const auto &member : json.GetObject()) {
        V item{};
        readValue(member.value, item);
        value.try_emplace(std::string(member.name.GetString(), member.name.GetStringLength()),
                          std::move(item));
    }
}

template <class T>
void readValue(const rapidjson::Value &json, T &record)
{
    Reader reader(json);
    jsonIo(reader, record);
}

template <class Sequence>
void writeSequence(Writer &out, const Sequence &value)
{
    out.check(out.output().StartArray());
    rapidjson::SizeType count = 0;
    for (const auto &item : value) {
        writeValue(out, item);
        ++count;
    }
    out.check(out.output().EndArray(count));
}

template <class T, class C, class A>
void writeValue(Writer &out, const std::set<T, C, A> &value)
{
    writeSequence(out, value);
}

template <class T, class A>
void writeValue(Writer &out, const std::vector<T, A> &value)
{
    writeSequence(out, value);
}

template <class T, class A>
void writeValue(Writer &out, const std::list<T, A> &value)
{
    writeSequence(out, value);
}

template <class T, class A>
void writeValue(Writer &out, const std::forward_list<T, A> &value)
{
    writeSequence(out, value);
}

template <class V, class C, class A>
void writeValue(Writer &out, const std::map<std::string, V, C, A> &value)
{
    out.check(out.output().StartObject());
    for (const auto &entry : value) {
        out.writeMember(entry.first, entry.second);
    }
    out.check(out.output().EndObject(static_cast<rapidjson::SizeType>(value.size())));
}

template <class T>
void writeValue(Writer &out, const T &record)
{
    out.check(out.output().StartObject());
    // The description takes the record by reference for both directions; the writer only
    // reads through it.
    jsonIo(out, const_cast<T &>(record));
    out.check(out.output().EndObject());
}

/// Parses `text` (length `size`, NUL-terminated at `text[size]`) in place: the buffer is
/// overwritten and must outlive `document`. A leading UTF-8 byte-order mark is skipped.
PLUGIN_EXPORT void parseInSitu(char *text, std::size_t size, rapidjson::Document &document);

/// Raises the serialiser's failure when a call of the writer was refused.
PLUGIN_EXPORT void finish(const Writer &writer);

PLUGIN_EXPORT std::string readAll(std::istream &in);

} // namespace detail

/// Whether the JSON text holds a \u escape of a surrogate that is not one half of a pair.
PLUGIN_EXPORT bool holdsUnpairedSurrogates(std::string_view text);

/// Rewrites each \u escape of an unpaired surrogate in the JSON text as \uFFFD, the
/// replacement character, in place: such an escape has no UTF-8 form.
PLUGIN_EXPORT void replaceUnpairedSurrogates(char *text, std::size_t size);

/// Reads `record` from a JSON text held in `text`, parsing it in place: the string's content
/// is destroyed. A failed read leaves the record partly filled.
template <class T>
void from_json(std::string &&text, T &record)
{
    std::string buffer = std::move(text);
    rapidjson::Document document;
    detail::parseInSitu(buffer.data(), buffer.size(), document);
    detail::readValue(document, record);
}

/// Reads `record` from a JSON text. A failed read leaves the record partly filled.
template <class T>
void from_json(std::string_view text, T &record)
{
    from_json(std::string(text), record);
}

template <class T>
void from_json(const char *text, T &record)
{
    from_json(std::string_view(text), record);
}

/// A default-constructed record read from a JSON text.
template <class T>
T from_json(std::string_view text)
{
    T record{};
    from_json(text, record);
    return record;
}

template <class T>
T from_json(std::string &&text)
{
    T record{};
    from_json(std::move(text), record);
    return record;
}

template <class T>
T from_json(const char *text)
{
    return from_json<T>(std::string_view(text));
}

/// Reads `record` from the whole rest of a stream.
template <class T>
void from_stream(std::istream &in, T &record)
{
    from_json(detail::readAll(in), record);
}

/// The compact JSON text of a record (no whitespace; every key in the description's order).
template <class T>
std::string to_json(const T &record)
{
    std::string text;
    StringOutput stream(text);
    Writer::Output output(stream);
    Writer writer(output, stream);
    detail::writeValue(writer, record);
    detail::finish(writer);
    return text;
}

} // namespace orvalen::plugin::json

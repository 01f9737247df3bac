/*
 * Scans canonical XML with a state machine that may be interrupted at any byte, either to measure
 * the text (no output) or to rewrite it as Xerces' serialiser would. read() gathers each start tag
 * in tag_ and holds it back until the bytes after its ">" show whether the element is empty;
 * startTagRead() then splits the tag and either checks or writes it. frames_, indexed by depth_,
 * keeps for each open element the declarations found in the source and the bindings noted for the
 * output, searched from the innermost element outwards. Text, instructions and the end tags of
 * non-empty elements are copied as runs of input bytes. State and offsets carry over between calls
 * to read(), so the parts must come in order and one object serves one document.
 */
#include "canonical_markup.h"

#include <algorithm>
#include <cstring>

namespace orvalen::plugin::xml::internal {

namespace {

constexpr char kSignature[] = "Signature";
constexpr std::size_t kSignatureLength = sizeof kSignature - 1;
constexpr std::string_view kXmlns = "xmlns";
constexpr std::string_view kXmlnsColon = "xmlns:";
constexpr std::string_view kXml = "xml";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

/// The next `c` from `p` on, or `end`.
const char *find(const char *p, const char *end, char c)
{
    const void *found = std::memchr(p, c, static_cast<std::size_t>(end - p));
    return found ? static_cast<const char *>(found) : end;
}

/// The order of a leading UTF-8 byte among the UTF-16 forms of the characters it begins:
/// UTF-16 puts the characters above U+FFFF (leading bytes F0 to F4) before U+E000 to U+FFFF
/// (EE and EF), code points put them after. Other bytes keep their order.
unsigned utf16Rank(unsigned char byte)
{
    // F0 to F4 become EE to F2, and EE and EF become F4 and F5. So U+10000 (leading byte F0, rank
    // EE) sorts before U+FF21 (leading byte EF, rank F5), though plain byte order would put it
    // after.
    if (byte >= 0xF0) {
        return byte - 2U;
    }
    if (byte == 0xEE || byte == 0xEF) {
        return byte + 6U;
    }
    return byte;
}

/// Whether qualified name `a` comes before `b` in the order of their UTF-16 code units, in
/// which the parsed tree keeps an element's attributes. Where two UTF-8 texts first differ,
/// both bytes lead a character (the texts agree before it) or both continue one of the same
/// length, whose order is that of UTF-16 too.
bool beforeInUtf16(std::string_view a, std::string_view b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return utf16Rank(x) < utf16Rank(y);
        }
    }
    // With no difference in the common part, the shorter name comes first; equal names give false,
    // as std::sort needs of a strict ordering.
    return a.size() < b.size();
}

/// Xerces' equality of namespace names: no name and an empty one are the same.
bool sameNamespace(const std::optional<std::string_view> &a,
                   const std::optional<std::string_view> &b)
{
    return a.value_or(std::string_view()) == b.value_or(std::string_view());
}

// A name without a colon gives the empty prefix, the same key under which readTag() files the
// default namespace, so an unprefixed element name can be looked up directly. For an unprefixed
// attribute the callers test for the empty result instead, since the default namespace does not
// apply to attributes.
std::string_view prefixOf(std::string_view name)
{
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

/// Notes a binding for the serialiser, in place of one of the same prefix.
void note(std::vector<std::pair<std::string, std::optional<std::string>>> &noted,
          std::string_view prefix,
          const std::optional<std::string_view> &uri)
{
    std::optional<std::string> value;
    if (uri) {
        value.emplace(*uri);
    }
    for (auto &binding : noted) {
        if (binding.first == prefix) {
            binding.second = std::move(value);
            return;
        }
    }
    noted.emplace_back(std::string(prefix), std::move(value));
}

} // namespace

CanonicalMarkup::CanonicalMarkup(std::ostream *out)
    : out_(out)
{}

// Does nothing without an output, which lets read() run the same transitions for measuring and for
// writing.
void CanonicalMarkup::put(const char *text, std::size_t size)
{
    if (out_ != nullptr && size > 0) {
        out_->write(text, static_cast<std::streamsize>(size));
    }
}

// Resolves a prefix from the source's declarations, innermost element first. It is called while a
// start tag is handled, when depth_ has not yet been raised, so frames_[depth_] is that tag's own
// frame and its declarations count for its own name. An empty value undoes outer declarations: the
// search stops there with no namespace instead of going on outwards.
std::optional<std::string_view> CanonicalMarkup::namespaceOf(std::string_view prefix) const
{
    for (std::size_t i = depth_ + 1; i-- > 0;) {
        for (const Binding &binding : frames_[i].declared) {
            if (binding.first == prefix) {
                if (binding.second->empty()) {
                    return std::nullopt;
                }
                return std::string_view(*binding.second);
            }
        }
    }
    // The xml prefix is bound without being declared, so an attribute such as xml:lang passes
    // checkTag(). Looking here last lets an explicit declaration in the source be found first.
    if (prefix == kXml) {
        return kXmlNamespace;
    }
    return std::nullopt;
}

// A binding noted without a namespace is passed over, so an undone default does not hide an outer
// one. Say a is written with xmlns="u", its child b with xmlns="", and b has an unprefixed child c
// in no namespace: for c the search skips b's entry, finds "u" at a, answers false, and c gets
// xmlns="" as well.
bool CanonicalMarkup::boundInWriting(std::string_view prefix,
                                     const std::optional<std::string_view> &uri) const
{
    // The nearest binding of the prefix that has a namespace decides; one without goes on
    // to the next element out.
    for (std::size_t i = depth_ + 1; i-- > 0;) {
        for (const Binding &binding : frames_[i].noted) {
            if (binding.first == prefix && binding.second) {
                return sameNamespace(std::string_view(*binding.second), uri);
            }
        }
    }
    return false;
}

bool CanonicalMarkup::defaultNamespaceInWriting() const
{
    for (std::size_t i = depth_ + 1; i-- > 0;) {
        for (const Binding &binding : frames_[i].noted) {
            if (binding.first.empty() && binding.second) {
                return true;
            }
        }
    }
    return false;
}

// Fills tagAttributes_ and returns the name as views into tag_, so tag_ must stay unchanged until
// the tag has been checked or written. The declarations are copied into the frame because they
// must outlast the tag, for use by the element's descendants.
std::string_view CanonicalMarkup::readTag(Frame &frame)
{
    // Each attribute follows one space as ` name="value"`.
    const std::string_view tag(tag_);
    // tag_ ends before the ">". For an element a with the attribute b="c", the space is at 2, the
    // equals sign at 4 and the closing quote at 7, which gives the name at 1, the attribute name
    // at 3 and the value at 6; position becomes 8, the size of the tag, and the loop ends.
    std::size_t position = tag.find(' ');
    const std::string_view name =
        tag.substr(1, position == std::string_view::npos ? tag.size() - 1 : position - 1);
    tagAttributes_.clear();
    while (position != std::string_view::npos && position < tag.size()) {
        const std::size_t equals = tag.find('=', position);
        const std::size_t close = tag.find('"', equals + 2);
        tagAttributes_.emplace_back(tag.substr(position + 1, equals - position - 1),
                                    tag.substr(equals + 2, close - equals - 2));
        position = close + 1;
    }
    for (const auto &[attribute, value] : tagAttributes_) {
        if (attribute == kXmlns) {
            frame.declared.emplace_back(std::string(), std::string(value));
        } else if (attribute.substr(0, kXmlnsColon.size()) == kXmlnsColon) {
            frame.declared.emplace_back(std::string(attribute.substr(kXmlnsColon.size())),
                                        std::string(value));
        }
    }
    return name;
}

void CanonicalMarkup::checkTag(std::string_view name)
{
    names_.clear();
    for (const auto &attribute : tagAttributes_) {
        names_.push_back(attribute.first);
    }
    // Sorting brings equal names together for adjacent_find; plain byte order is enough here, as
    // the order itself is not used.
    std::sort(names_.begin(), names_.end());
    if (std::adjacent_find(names_.begin(), names_.end()) != names_.end()) {
        wellFormed_ = false;
    }
    // The element's name joins after the duplicate test, since it may equal an attribute's name;
    // from here on it takes part in the prefix test alone.
    names_.push_back(name);
    for (const std::string_view qualified : names_) {
        const std::string_view prefix = prefixOf(qualified);
        if (!prefix.empty() && prefix != kXmlns && !namespaceOf(prefix)) {
            wellFormed_ = false;
        }
    }
}

// Builds the tag in written_ and notes each binding as it goes, so a later attribute sees what an
// earlier one caused to be written. The order of steps decides the output: the element's own
// binding, then the attributes in sorted order, each preceded by its prefix's declaration when
// that is not in force.
void CanonicalMarkup::writeStartTag(std::string_view name, Frame &frame, bool empty)
{
    written_.assign(tag_.data(), name.size() + 1);
    const auto declare = [&](std::string_view prefix, const std::optional<std::string_view> &uri) {
        note(frame.noted, prefix, uri);
        written_ += prefix.empty() ? " xmlns" : " xmlns:";
        written_ += prefix;
        written_ += "=\"";
        written_ += uri.value_or(std::string_view());
        written_ += '"';
    };
    const std::string_view elementPrefix = prefixOf(name);
    const std::optional<std::string_view> elementNamespace = namespaceOf(elementPrefix);
    // An unprefixed element in no namespace needs a declaration when an enclosing element wrote a
    // default one; xmlns="" is then put out so that it does not inherit that namespace.
    if ((elementNamespace && !elementNamespace->empty())
        || (elementPrefix.empty() && defaultNamespaceInWriting())) {
        if (!boundInWriting(elementPrefix, elementNamespace)) {
            declare(elementPrefix, elementNamespace);
        }
    }
    // Sorting decides which route a declaration takes. The attribute p:x sorts before xmlns:p, so
    // declare() writes the binding first and the source's own declaration is skipped later; z:x
    // sorts after xmlns:z, which is written in its place and already noted when z:x is reached.
    if (tagAttributes_.size() > 1) {
        std::sort(tagAttributes_.begin(), tagAttributes_.end(), [](const auto &a, const auto &b) {
            return beforeInUtf16(a.first, b.first);
        });
    }
    for (const auto &[attribute, value] : tagAttributes_) {
        const bool isDefault = attribute == kXmlns;
        if (isDefault || attribute.substr(0, kXmlnsColon.size()) == kXmlnsColon) {
            // A declaration is noted under its local name ("xmlns" for the default one), and
            // left out when the element already noted its prefix.
            const std::string_view prefix =
                isDefault ? std::string_view() : attribute.substr(kXmlnsColon.size());
            const bool noted =
                std::any_of(frame.noted.begin(), frame.noted.end(), [&](const Binding &binding) {
                    return binding.first == prefix;
                });
            if (noted) {
                continue;
            }
            // Because the default declaration is noted as "xmlns" and not under the empty prefix,
            // lookups for unprefixed elements do not find it. If a prefixed element carries
            // xmlns="u", an unprefixed child in "u" gets xmlns="u" written again.
            note(frame.noted, isDefault ? kXmlns : prefix, value);
        } else {
            const std::string_view prefix = prefixOf(attribute);
            if (!prefix.empty() && prefix != kXml) {
                const std::optional<std::string_view> uri = namespaceOf(prefix);
                if (!boundInWriting(prefix, uri)) {
                    declare(prefix, uri);
                }
            }
        }
        written_ += ' ';
        written_ += attribute;
        written_ += "=\"";
        written_ += value;
        written_ += '"';
    }
    written_ += empty ? "/>" : ">";
    // At depth 0 the tag was built for its notes alone: the bindings noted for the document
    // element decide what its descendants declare.
    if (depth_ > 0) {
        put(written_.data(), written_.size());
    }
}

// Runs once per start tag, after it is known whether the element is empty. tagBegin_ and tagEnd_
// must still describe this tag, and depth_ is raised last, so that until then it is both the index
// of the element's frame and the number of its ancestors.
void CanonicalMarkup::startTagRead(bool empty)
{
    mostAttributes_ = std::max(mostAttributes_, attributes_);
    if (out_ == nullptr) {
        if (depth_ == 0) {
            elementBegin_ = tagBegin_;
            contentBegin_ = tagEnd_ + 1;
            if (empty) {
                contentEnd_ = contentBegin_;
            }
        } else if (localName_ == kSignature) {
            ++signatures_;
        }
    }
    // Frames are kept after their element closes and cleared on reuse, so their storage serves the
    // next element at that depth. The reference below is taken after the resize, which may move
    // them.
    if (frames_.size() <= depth_) {
        frames_.resize(depth_ + 1);
    }
    Frame &frame = frames_[depth_];
    frame.declared.clear();
    frame.noted.clear();
    const std::string_view name = readTag(frame);
    if (out_ == nullptr) {
        checkTag(name);
    } else {
        writeStartTag(name, frame, empty);
    }
    if (!empty) {
        ++depth_;
    }
}

// Each state consumes what it can and leaves the rest to the next call, so a tag, value or
// instruction may be split anywhere. Positions are offsets from the start of the whole text,
// through offset_.
void CanonicalMarkup::read(const char *data, std::size_t size)
{
    const char *const end = data + size;
    // Bytes from `run` up to where reading stands are written as they are, in one go.
    const char *run = data;
    const char *p = data;
    const auto at = [&](const char *where) {
        return offset_ + static_cast<std::size_t>(where - data);
    };
    const bool writing = out_ != nullptr;
    while (p < end) {
        switch (state_) {
        case State::Text: {
            const char *open = find(p, end, '<');
            if (open == end) {
                p = end;
                break;
            }
            put(run, static_cast<std::size_t>(open - run));
            tagBegin_ = at(open);
            p = run = open + 1;
            state_ = State::Open;
            break;
        }
        case State::Open:
            if (*p == '/') {
                if (!writing && depth_ == 1) {
                    contentEnd_ = tagBegin_;
                }
                // The "<" was held back, and may have come with an earlier part, so it is written
                // afresh rather than copied from the input.
                put("</", 2);
                run = ++p;
                state_ = State::EndTag;
            } else if (*p == '?') {
                put("<?", 2);
                run = ++p;
                state_ = State::Instruction;
            } else {
                localName_.clear();
                nameEnded_ = false;
                attributes_ = 0;
                tag_.assign(1, '<');
                state_ = State::StartTag;
            }
            break;
        case State::StartTag: {
            const char *from = p;
            while (p < end && state_ == State::StartTag) {
                const char c = *p;
                if (c == '"') {
                    state_ = State::Quoted;
                } else if (c == ' ') {
                    nameEnded_ = true;
                    ++attributes_;
                } else if (c == '>') {
                    // Held back until the next bytes tell whether the element has content.
                    tagEnd_ = at(p);
                    state_ = State::Ended;
                    break;
                } else if (!nameEnded_) {
                    // A colon discards the prefix gathered so far, leaving the local name. At most
                    // ten characters are kept, one more than "Signature" has, so that a longer
                    // name beginning with it does not compare equal.
                    if (c == ':') {
                        localName_.clear();
                    } else if (localName_.size() <= kSignatureLength) {
                        localName_ += c;
                    }
                }
                ++p;
            }
            tag_.append(from, static_cast<std::size_t>(p - from));
            if (state_ == State::Ended) {
                ++p;
            }
            run = p;
            break;
        }
        case State::Quoted: {
            const char *quote = find(p, end, '"');
            const char *next = quote == end ? end : quote + 1;
            tag_.append(p, static_cast<std::size_t>(next - p));
            if (quote != end) {
                state_ = State::StartTag;
            }
            p = run = next;
            break;
        }
        case State::Ended:
            if (*p == '<') {
                run = ++p;
                state_ = State::EndedOpen;
            } else {
                // The byte at p is not consumed, since it is the first of the element's text and
                // the Text state must see it.
                startTagRead(false);
                state_ = State::Text;
            }
            break;
        case State::EndedOpen:
            if (*p == '/') {
                startTagRead(true);
                run = ++p;
                state_ = State::SkippedEnd;
            } else {
                startTagRead(false);
                // Set after startTagRead(), which still needs the finished tag's position for
                // elementBegin_. The held "<" lies one byte before p, possibly in the previous
                // part, where the offset still comes out right.
                tagBegin_ = at(p) - 1;
                state_ = State::Open;
            }
            break;
        // The element was written in its short form and depth_ was not raised for it, so its end
        // tag is dropped and depth_ left alone.
        case State::SkippedEnd: {
            const char *close = find(p, end, '>');
            if (close != end) {
                state_ = State::Text;
                p = close + 1;
            } else {
                p = end;
            }
            run = p;
            break;
        }
        case State::EndTag: {
            const char *close = find(p, end, '>');
            if (close != end) {
                // The run begun after "</" is not cut here, so the name, the ">" and the text that
                // follows go out together.
                --depth_;
                state_ = State::Text;
                p = close + 1;
            } else {
                p = end;
            }
            break;
        }
        case State::Instruction: {
            const char *question = find(p, end, '?');
            if (question != end) {
                state_ = State::Question;
                p = question + 1;
            } else {
                p = end;
            }
            break;
        }
        case State::Question:
            if (*p == '>') {
                state_ = State::Text;
            } else if (*p != '?') {
                state_ = State::Instruction;
            }
            ++p;
            break;
        }
    }
    // Writes the unfinished run before the caller's buffer goes; in the states that hold bytes
    // back, run already equals end and nothing is written.
    put(run, static_cast<std::size_t>(end - run));
    offset_ += size;
}

} // namespace orvalen::plugin::xml::internal

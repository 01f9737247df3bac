/*
 * Turns a stream of start tags, text pieces and end tags into UTF-8 bytes in which namespaces get
 * generated prefixes. startElement pushes the new declarations, a mark where they begin and the
 * element's name, and endElement pops them, so the two calls must pair and nest. Text pieces wait
 * while they are blank and go out once a later piece proves not to be. The bytes collect behind
 * used_, from where the caller takes them through data, size and consume.
 */
#include "smev_form.h"

#include "canonical_escapes.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "xml/xml_document/xml_string.h"

#include <boost/throw_exception.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <algorithm>
#include <cstring>

namespace orvalen::plugin::xml::internal {

namespace {

constexpr int CanonicalizationFailed = 30037;

/// The most digits a prefix number has.
constexpr std::size_t kNumberDigits = 10;

bool hasText(const XMLCh *text)
{
    return text != nullptr && *text != 0;
}

/// Xerces' strings compared as sequences of UTF-16 code units; none is the empty string.
bool less(const XMLCh *a, const XMLCh *b)
{
    // The loop stops at the first difference or at the end of both, and the terminator 0 ranks
    // below any other unit, so "ab" sorts before "abc".
    static const XMLCh none[] = {0};
    a = a != nullptr ? a : none;
    b = b != nullptr ? b : none;
    for (; *a != 0 && *a == *b; ++a, ++b) {}
    return *a < *b;
}

/// Whether the text is written as white space only (a carriage return is written as a
/// character reference).
bool isBlank(const XMLCh *text, std::size_t length)
{
    return std::all_of(text, text + length, [](XMLCh c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f';
    });
}

bool inXmlNamespace(const CanonicalAttribute &attribute)
{
    return xercesc::XMLString::equals(attribute.uri, xercesc::XMLUni::fgXMLURIName);
}

bool isDeclaration(const CanonicalAttribute &attribute)
{
    return xercesc::XMLString::equals(attribute.uri, xercesc::XMLUni::fgXMLNSURIName);
}

} // namespace

SmevForm::SmevForm()
    : buffer_(64 * 1024)
{}

// A result of 0 can stand for no prefix because declare counts from 1.
unsigned SmevForm::prefixOf(const XMLCh *uri, std::size_t length) const
{
    // Each namespace is declared once in scope: it is looked up before it is declared.
    for (auto it = inScope_.rbegin(); it != inScope_.rend(); ++it) {
        if (it->uri == uri || (it->length == length && std::equal(uri, uri + length, it->uri))) {
            return it->number;
        }
    }
    return 0;
}

unsigned SmevForm::declare(const XMLCh *uri)
{
    const std::size_t length = xercesc::XMLString::stringLen(uri);
    if (const unsigned number = prefixOf(uri, length)) {
        return number;
    }
    // The counter does not go back when a scope closes. If a child's namespace got ns2 and the
    // child has ended, a sibling in that same namespace gets ns3.
    inScope_.push_back({uri, length, ++counter_});
    return counter_;
}

void SmevForm::startElement(const XMLCh *namespaceUri,
                            const XMLCh *localName,
                            const XMLCh *qualifiedName,
                            std::vector<CanonicalAttribute> &attributes)
{
    endText();
    // Checked before anything is pushed, so a refused element leaves the stacks as they were.
    if (!hasText(namespaceUri)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(CanonicalizationFailed)
                              << crypto::exception::Message_("SMEV normal form: element \""
                                                             + xmlToUtf8(qualifiedName)
                                                             + "\" has no namespace"));
    }
    // Declarations from this index on belong to this element: they are written in its start tag
    // and dropped by endElement.
    const std::size_t outer = inScope_.size();
    marks_.push_back(outer);
    const unsigned own = declare(namespaceUri);

    namespaced_.clear();
    plain_.clear();
    for (const CanonicalAttribute &attribute : attributes) {
        if (isDeclaration(attribute)) {
            continue;
        }
        (hasText(attribute.uri) ? namespaced_ : plain_).push_back(attribute);
    }
    // No two attributes of an element share a namespace and a local name.
    std::sort(namespaced_.begin(),
              namespaced_.end(),
              [](const CanonicalAttribute &a, const CanonicalAttribute &b) {
                  if (!xercesc::XMLString::equals(a.uri, b.uri)) {
                      return less(a.uri, b.uri);
                  }
                  return less(a.localName, b.localName);
              });
    std::sort(plain_.begin(), plain_.end(), [](const auto &a, const auto &b) {
        return less(a.localName, b.localName);
    });
    // The prefixes of the attributes; those new here are declared on this element.
    std::vector<unsigned> numbers;
    // Numbering follows the sorted order, not the source order. With the element in urn:c and
    // attributes in urn:b and urn:a, all new, urn:c becomes ns1, urn:a ns2 and urn:b ns3.
    numbers.reserve(namespaced_.size());
    for (const CanonicalAttribute &attribute : namespaced_) {
        // The xml prefix needs no declaration, so 0 marks an attribute that keeps its source name.
        numbers.push_back(inXmlNamespace(attribute) ? 0 : declare(attribute.uri));
    }
    names_.emplace_back(own, localName);

    put("<", 1);
    putPrefixed(own, localName);
    for (std::size_t i = outer; i < inScope_.size(); ++i) {
        put(" xmlns:", 7);
        putPrefixed(inScope_[i].number, nullptr);
        put("=\"", 2);
        append(inScope_[i].uri, inScope_[i].length, true);
        put("\"", 1);
    }
    for (std::size_t i = 0; i < namespaced_.size(); ++i) {
        put(" ", 1);
        if (numbers[i] == 0) {
            append(namespaced_[i].name, xercesc::XMLString::stringLen(namespaced_[i].name), false);
        } else {
            putPrefixed(numbers[i], namespaced_[i].localName);
        }
        put("=\"", 2);
        const XMLCh *value = namespaced_[i].value;
        append(value, value != nullptr ? xercesc::XMLString::stringLen(value) : 0, true);
        put("\"", 1);
    }
    for (const CanonicalAttribute &attribute : plain_) {
        put(" ", 1);
        append(attribute.localName, xercesc::XMLString::stringLen(attribute.localName), false);
        put("=\"", 2);
        append(attribute.value,
               attribute.value != nullptr ? xercesc::XMLString::stringLen(attribute.value) : 0,
               true);
        put("\"", 1);
    }
    put(">", 1);
}

void SmevForm::endElement()
{
    endText();
    // The pair is copied, since pop_back destroys the original.
    const auto [number, localName] = names_.back();
    names_.pop_back();
    put("</", 2);
    putPrefixed(number, localName);
    put(">", 1);
    inScope_.resize(marks_.back());
    marks_.pop_back();
}

void SmevForm::text(const XMLCh *characters, std::size_t length)
{
    if (length == 0) {
        return;
    }
    // After the first piece that is not blank, later pieces go straight out, blank or not: " ",
    // "a", " " gives " a ".
    if (textWritten_) {
        append(characters, length, false);
        return;
    }
    if (isBlank(characters, length)) {
        // Only the pointer and the length are kept, so the characters must stay valid until the
        // text is written or ended.
        blank_.emplace_back(characters, length);
        return;
    }
    // The white space before belongs to a text that is written.
    for (const auto &[blank, size] : blank_) {
        append(blank, size, false);
    }
    blank_.clear();
    append(characters, length, false);
    textWritten_ = true;
}

void SmevForm::endText()
{
    // Pieces still waiting here made up the whole text, which is thus left out; a written text has
    // emptied the list already.
    blank_.clear();
    textWritten_ = false;
}

void SmevForm::putPrefixed(unsigned number, const XMLCh *localName)
{
    char *const begin = reserve(2 + kNumberDigits + 1);
    char *to = begin;
    *to++ = 'n';
    *to++ = 's';
    char digits[kNumberDigits];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count != 0) {
        *to++ = digits[--count];
    }
    // This must come before put and append, which write at used_ and may move the buffer.
    used_ += static_cast<std::size_t>(to - begin);
    if (localName != nullptr) {
        put(":", 1);
        append(localName, xercesc::XMLString::stringLen(localName), false);
    }
}

// The count must not exceed size(). Once everything is taken, both offsets return to 0 and the
// buffer is filled from its start again; until then the taken bytes keep their place.
void SmevForm::consume(std::size_t count)
{
    consumed_ += count;
    if (consumed_ == used_) {
        consumed_ = used_ = 0;
    }
}

char *SmevForm::reserve(std::size_t size)
{
    // Growing may move the bytes, so a pointer from data() or an earlier reserve holds only until
    // the next call that writes.
    if (buffer_.size() - used_ < size) {
        buffer_.resize(std::max(buffer_.size() * 2, used_ + size));
    }
    return buffer_.data() + used_;
}

void SmevForm::put(const char *text, std::size_t size)
{
    std::memcpy(reserve(size), text, size);
    used_ += size;
}

/// Appends the UTF-8 form of `text` with the escapes of text or of attribute values (names
/// hold none of the escaped characters).
void SmevForm::append(const XMLCh *text, std::size_t length, bool attribute)
{
    // Room is made for the longest possible output, but only the bytes really written are counted.
    char *const begin = reserve(length * kMostBytesPerUnit);
    char *const end =
        writeEscapedUtf8(begin, text, length, attribute ? &attributeEscapes() : &textEscapes());
    used_ += static_cast<std::size_t>(end - begin);
}

} // namespace orvalen::plugin::xml::internal

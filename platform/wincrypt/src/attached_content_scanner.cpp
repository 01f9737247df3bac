/*
 * Splits a BER signed message into its content and the rest while it arrives. feed collects bytes
 * in kept_, and parseHeader starts again from the first byte on each call until the header is
 * complete; then the stage moves from Header to Content, or to Whole if the structure is not one
 * it can stream. content passes the pieces to the sink and moves to Tail at the end of the
 * content, where kept_ collects what follows. finish must come last: it uses up kept_ and builds
 * the message without content from prefix_ and that tail.
 */
#include "attached_content_scanner.h"

#include "api_error.h"
#include "openssl_engine.h"

#include <openssl/objects.h>

namespace orvalen::plugin::wincrypt::standin {

namespace {

// The whole element, tag and length byte included, since it is compared with the output of `whole`
// and written out again by finish.
const std::string signedDataOid("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 11);
const std::string endOfContents(2, '\0');

/// A BER header: tag, header size, content length (or indefinite).
struct Header
{
    unsigned char tag = 0;
    std::size_t size = 0;
    std::size_t length = 0;
    bool indefinite = false;
};

// More means that the bytes so far are fine but end too early, so the caller can try again with
// more; Bad is final.
enum class Read { Done, More, Bad };

Read readHeader(const std::string &bytes, std::size_t at, Header &header)
{
    if (bytes.size() < at + 2) {
        return Read::More;
    }
    header.tag = static_cast<unsigned char>(bytes[at]);
    if ((header.tag & 0x1F) == 0x1F) {
        return Read::Bad;
    }
    const auto first = static_cast<unsigned char>(bytes[at + 1]);
    header.indefinite = false;
    if (first < 0x80) {
        header.size = 2;
        header.length = first;
        return Read::Done;
    }
    if (first == 0x80) {
        // Only a constructed element can have an indefinite length, as its end is found by walking
        // its children up to an end-of-contents pair.
        if ((header.tag & 0x20) == 0) {
            return Read::Bad;
        }
        header.size = 2;
        header.length = 0;
        header.indefinite = true;
        return Read::Done;
    }
    const std::size_t count = first & 0x7F;
    // More than eight length bytes would not fit a 64-bit std::size_t.
    if (count > 8) {
        return Read::Bad;
    }
    if (bytes.size() < at + 2 + count) {
        return Read::More;
    }
    // The length is big-endian: 04 82 01 00 has two length bytes, giving (1 << 8) | 0 = 256 and a
    // header size of 4.
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
    }
    header.size = 2 + count;
    header.length = length;
    return Read::Done;
}

/// A whole element of definite length at `at`.
Read readElement(const std::string &bytes, std::size_t at, unsigned char tag, Header &header)
{
    const Read read = readHeader(bytes, at, header);
    if (read != Read::Done) {
        return read;
    }
    if (header.tag != tag || header.indefinite) {
        return Read::Bad;
    }
    return bytes.size() < at + header.size + header.length ? Read::More : Read::Done;
}

/// The size of the BER element at `at` (indefinite lengths included), 0 when it is not
/// complete or not an element.
std::size_t elementSize(const std::string &bytes, std::size_t at, int depth = 0)
{
    Header header;
    // The depth limit bounds the recursion that nested indefinite lengths in the input can cause.
    if (depth > 32 || readHeader(bytes, at, header) != Read::Done) {
        return 0;
    }
    if (!header.indefinite) {
        const std::size_t size = header.size + header.length;
        return bytes.size() < at + size ? 0 : size;
    }
    std::size_t position = at + header.size;
    while (true) {
        if (bytes.compare(position, 2, endOfContents) == 0 && bytes.size() >= position + 2) {
            return position + 2 - at;
        }
        const std::size_t child = elementSize(bytes, position, depth + 1);
        if (child == 0) {
            return 0;
        }
        position += child;
    }
}

} // namespace

AttachedContentScanner::AttachedContentScanner(Sink content)
    : sink_(std::move(content))
{}

void AttachedContentScanner::feed(const BYTE *data, std::size_t size)
{
    switch (stage_) {
    case Stage::Header:
    case Stage::Whole:
    case Stage::Tail:
        kept_.append(reinterpret_cast<const char *>(data), size);
        break;
    case Stage::Content:
        content(data, size);
        return;
    }
    if (stage_ == Stage::Header) {
        parseHeader();
    }
}

void AttachedContentScanner::parseHeader()
{
    std::size_t at = 0;
    Header header;
    // Steps into an element: `at` moves past the header only, so the next read sees the first
    // child. On More or Bad `at` stays put.
    auto open = [&](unsigned char tag, bool &indefinite) {
        const Read read = readHeader(kept_, at, header);
        if (read == Read::Done && header.tag != tag) {
            return Read::Bad;
        }
        if (read == Read::Done) {
            indefinite = header.indefinite;
            at += header.size;
        }
        return read;
    };
    auto whole = [&](unsigned char tag, std::string *out) {
        const Read read = readElement(kept_, at, tag, header);
        if (read == Read::Done) {
            if (out != nullptr) {
                *out = kept_.substr(at, header.size + header.length);
            }
            at += header.size + header.length;
        }
        return read;
    };
    bool indefinite = false;
    std::string type, version, algorithms, contentType;
    Read read = open(0x30, indefinite);
    if (read == Read::Done)
        read = whole(0x06, &type);
    if (read == Read::Done && type != signedDataOid)
        read = Read::Bad;
    if (read == Read::Done)
        read = open(0xA0, indefinite);
    if (read == Read::Done)
        read = open(0x30, indefinite);
    if (read == Read::Done)
        read = whole(0x02, &version);
    if (read == Read::Done)
        read = whole(0x31, &algorithms);
    bool encapsulatedIndefinite = false;
    std::size_t encapsulatedEnd = 0;
    if (read == Read::Done) {
        read = open(0x30, encapsulatedIndefinite);
        encapsulatedEnd = at + header.length;
    }
    if (read == Read::Done)
        read = whole(0x06, &contentType);
    if (read == Read::Done && !encapsulatedIndefinite && at == encapsulatedEnd) {
        read = Read::Bad; // no content: a detached message is small, it is kept whole
    }
    if (read == Read::Done && encapsulatedIndefinite && kept_.compare(at, 2, endOfContents) == 0) {
        read = Read::Bad;
    }
    bool explicitIndefinite = false;
    if (read == Read::Done)
        read = open(0xA0, explicitIndefinite);
    if (read == Read::Done) {
        read = readHeader(kept_, at, header);
        if (read == Read::Done && header.tag != 0x04 && header.tag != 0x24) {
            read = Read::Bad;
        }
    }
    // No member has been changed yet, so the next feed can parse again from the start.
    if (read == Read::More) {
        return;
    }
    if (read == Read::Bad) {
        stage_ = Stage::Whole;
        return;
    }
    at += header.size;
    constructed_ = header.tag == 0x24;
    indefinite_ = header.indefinite;
    // A primitive content is one piece and its length is known now. A constructed one starts with
    // no piece open, so that content reads a segment header first.
    left_ = constructed_ ? 0 : header.length;
    outerLeft_ = constructed_ && !indefinite_ ? header.length : 0;
    // Each wrapper of indefinite length is closed by its own end-of-contents pair after the
    // content; definite ones leave nothing to skip.
    closers_ = (explicitIndefinite ? 1 : 0) + (encapsulatedIndefinite ? 1 : 0);
    // The content type goes into a new wrapper of indefinite length with no content in it, so no
    // length has to be worked out again.
    prefix_ = version + algorithms + "\x30\x80" + contentType + endOfContents;

    // The digest algorithms the content is digested with.
    Header set;
    readHeader(algorithms, 0, set);
    for (std::size_t position = set.size; position < algorithms.size();) {
        Header item;
        if (readElement(algorithms, position, 0x30, item) != Read::Done) {
            break;
        }
        Header oid;
        if (readElement(algorithms, position + item.size, 0x06, oid) == Read::Done) {
            const auto *p =
                reinterpret_cast<const unsigned char *>(algorithms.data()) + position + item.size;
            ASN1_OBJECT *object =
                d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.size + oid.length));
            if (object != nullptr) {
                digestAlgorithms_.push_back(objectText(object));
                ASN1_OBJECT_free(object);
            }
        }
        position += item.size + item.length;
    }

    // digestAlgorithms_ is filled by now, so the sink can rely on it from its first call. The
    // bytes after the header are copied because kept_ is about to be reused for the tail.
    const std::string rest = kept_.substr(at);
    kept_.clear();
    stage_ = Stage::Content;
    content(reinterpret_cast<const BYTE *>(rest.data()), rest.size());
}

void AttachedContentScanner::content(const BYTE *data, std::size_t size)
{
    while (size > 0 && stage_ == Stage::Content) {
        if (left_ > 0) {
            const std::size_t piece = std::min(left_, size);
            sink_(data, piece);
            left_ -= piece;
            data += piece;
            size -= piece;
            if (!constructed_ && left_ == 0) {
                stage_ = Stage::Tail;
            }
            continue;
        }
        if (!constructed_) {
            stage_ = Stage::Tail; // an empty primitive content
            break;
        }
        if (!indefinite_ && outerLeft_ == 0) {
            stage_ = Stage::Tail;
            break;
        }
        // The header of the next segment, perhaps split across updates.
        segmentHeader_.push_back(static_cast<char>(*data));
        ++data;
        --size;
        Header header;
        // One byte is added per round until the header is complete: 04 82 01 00 gives More three
        // times and Done on the fourth byte.
        const Read read = readHeader(segmentHeader_, 0, header);
        if (read == Read::More) {
            continue;
        }
        // This comes before the tag check, as the pair 00 00 also reads as a valid header with tag
        // 0 and length 0.
        if (segmentHeader_ == endOfContents && indefinite_) {
            segmentHeader_.clear();
            stage_ = Stage::Tail;
            break;
        }
        if (read == Read::Bad || header.tag != 0x04) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        // The outer length counts segment headers too: two segments of 2 + 3 bytes take a length
        // of 10 to 5 and then to 0.
        if (!indefinite_) {
            if (outerLeft_ < header.size + header.length) {
                fail(CRYPT_E_ASN1_CORRUPT);
            }
            outerLeft_ -= header.size + header.length;
        }
        left_ = header.length;
        segmentHeader_.clear();
    }
    if (stage_ == Stage::Content && !constructed_ && left_ == 0) {
        stage_ = Stage::Tail;
    }
    if (stage_ == Stage::Tail && size > 0) {
        kept_.append(reinterpret_cast<const char *>(data), size);
    }
}

std::string AttachedContentScanner::finish()
{
    if (!streamed()) {
        return std::move(kept_);
    }
    if (stage_ == Stage::Content) {
        fail(CRYPT_E_STREAM_INSUFFICIENT_DATA);
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < closers_; ++i) {
        if (kept_.compare(at, 2, endOfContents) != 0) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        at += 2;
    }
    // Certificates, CRLs and signer information, up to the end of the signed data.
    std::string elements;
    // Signed data of definite length has no closing pair, so the loop then runs to the end of the
    // kept bytes.
    while (at < kept_.size() && kept_.compare(at, 2, endOfContents) != 0) {
        const std::size_t size = elementSize(kept_, at);
        if (size == 0) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        elements.append(kept_, at, size);
        at += size;
    }
    kept_.clear();
    // The three pairs close, from the inside out, the signed data, the explicit tag around it and
    // the outer sequence.
    return "\x30\x80" + signedDataOid + "\xA0\x80\x30\x80" + prefix_ + elements + endOfContents
           + endOfContents + endOfContents;
}

} // namespace orvalen::plugin::wincrypt::standin

#include "xml/xml_dsign/reparse_canonical.h"

#include "canonical_children.h"
#include "canonical_markup.h"
#include "canonical_text.h"
#include "streamed_canonical_form.h"
#include "xml/xml_dsign/canonicalize_xml.h"

#include <boost/log/trivial.hpp>
#include <xercesc/dom/DOMDocument.hpp>

#include <exception>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <thread>

namespace orvalen::plugin::xml {

namespace {

/// Appends what is written to the canonical text, up to what one parse can take.
class TextAppender final : public std::streambuf
{
public:
    explicit TextAppender(internal::CanonicalText &target)
        : target_(target)
    {}

protected:
    std::streamsize xsputn(const char *data, std::streamsize count) override
    {
        const auto size = static_cast<std::size_t>(count);
        if (size > std::numeric_limits<unsigned>::max() - target_.size()) {
            throw std::length_error("the canonical form is longer than a document can be");
        }
        target_.append(data, size);
        return count;
    }

    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }

private:
    internal::CanonicalText &target_;
};

/// Closes the text on every way out of the writing, so that a follower comes to its end.
struct TextCloser
{
    internal::CanonicalText &text;

    ~TextCloser() { text.close(); }
};

/// Digests the canonical text on a thread of its own while it is written; the thread is
/// joined before the object goes.
class FollowingDigest final
{
public:
    FollowingDigest(internal::CanonicalText &text, crypto::IHash *hash)
    {
        if (hash == nullptr) {
            return;
        }
        input_ = text.follower();
        try {
            thread_ = std::thread([this, hash] { run(*hash); });
        } catch (const std::system_error &error) {
            BOOST_LOG_TRIVIAL(info) << "xml signature: no thread for the digest: " << error.what();
        }
    }

    ~FollowingDigest()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    FollowingDigest(const FollowingDigest &) = delete;
    FollowingDigest &operator=(const FollowingDigest &) = delete;

    /// The digest octets, once the text is closed; empty when none was made.
    std::string value()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        return value_;
    }

private:
    void run(crypto::IHash &hash) noexcept
    {
        try {
            std::istream in(input_.get());
            value_ = hash.create(in);
        } catch (const std::exception &error) {
            BOOST_LOG_TRIVIAL(info)
                << "xml signature: the canonical form was not digested: " << error.what();
            value_.clear();
        } catch (...) {
            value_.clear();
        }
    }

    std::unique_ptr<std::streambuf> input_;
    std::string value_;
    std::thread thread_;
};

/// As many attributes as the parser lets one element carry.
constexpr std::size_t kMostAttributes = 1000;

bool isXml10(const XmlDocument &document)
{
    const XMLCh *version = document.document()->getXmlVersion();
    return version == nullptr || std::u16string_view(version) == u"1.0";
}

/// The document of the canonical text with its document element's content left out: the
/// bytes before `begin` and from `end` on.
XmlDocument withoutContent(internal::CanonicalText &text, std::size_t begin, std::size_t end)
{
    std::string outline;
    const auto append = [&](const char *data, std::size_t size) { outline.append(data, size); };
    text.read(0, begin, append, false);
    text.read(end, text.size(), append, false);
    return XmlDocument(outline.data(), static_cast<unsigned>(outline.size()));
}

} // namespace

XmlDocument reparseCanonical(XmlDocument document, crypto::IHash *digest, std::string *digestValue)
{
    return readCanonical(std::move(document), digest, digestValue, false).document;
}

namespace {

/// A canonical form written into pieces of memory, and its digest when one was asked for
/// and made (empty otherwise).
struct WrittenForm
{
    std::unique_ptr<internal::CanonicalText> text;
    std::string digest;
};

template <class Write>
WrittenForm writeForm(Write write, crypto::IHash *digest)
{
    WrittenForm form{std::make_unique<internal::CanonicalText>(), {}};
    FollowingDigest digesting(*form.text, digest);
    {
        const TextCloser closer{*form.text};
        TextAppender sink(*form.text);
        std::ostream out(&sink);
        write(out);
    }
    form.digest = digesting.value();
    return form;
}

/// The document read again from its canonical form; `first`, the tree it was made from
/// (if any), goes before the new tree is built.
CanonicalReading
readForm(WrittenForm form, std::optional<XmlDocument> first, bool contentApart, bool textBeside)
{
    if ((contentApart && !form.digest.empty()) || textBeside) {
        internal::CanonicalMarkup layout;
        form.text->read(
            0,
            form.text->size(),
            [&](const char *data, std::size_t size) { layout.read(data, size); },
            false);
        const bool found = layout.documentElementBegin() && layout.contentBegin()
                           && layout.contentEnd() && layout.mostAttributes() <= kMostAttributes
                           && layout.wellFormed();
        if (found && !(contentApart && !form.digest.empty())) {
            // The whole tree, read without letting the text go, which then stays for writing.
            const std::unique_ptr<std::streambuf> whole = form.text->follower();
            std::istream in(whole.get());
            std::optional<XmlDocument> tree;
            if (first) {
                tree.emplace(in, std::move(*first));
            } else {
                tree.emplace(in);
            }
            return {
                std::move(*tree),
                nullptr,
                std::make_shared<internal::CanonicalChildren>(
                    std::move(form.text), *layout.documentElementBegin(), *layout.contentEnd(), 0)};
        }
        if (found) {
            first.reset();
            XmlDocument outline =
                withoutContent(*form.text, *layout.contentBegin(), *layout.contentEnd());
            return {std::move(outline),
                    std::make_shared<internal::CanonicalChildren>(std::move(form.text),
                                                                  *layout.documentElementBegin(),
                                                                  *layout.contentEnd(),
                                                                  layout.signatures()),
                    nullptr};
        }
    }
    // The first tree goes before the second is built, which fills its memory again.
    const std::unique_ptr<std::streambuf> pieces = form.text->drain();
    std::istream in(pieces.get());
    if (first) {
        return {XmlDocument(in, std::move(*first)), nullptr, nullptr};
    }
    return {XmlDocument(in), nullptr, nullptr};
}

} // namespace

CanonicalReading readCanonical(XmlDocument document,
                               crypto::IHash *digest,
                               std::string *digestValue,
                               bool contentApart,
                               bool textBeside)
{
    std::optional<XmlDocument> first(std::move(document));
    contentApart = contentApart && isXml10(*first);
    WrittenForm form =
        writeForm([&](std::ostream &out) { canonicalizeXml(*first, out, false, true); },
                  digestValue != nullptr ? digest : nullptr);
    if (digestValue != nullptr) {
        *digestValue = form.digest;
    }
    return readForm(std::move(form), std::move(first), contentApart, textBeside);
}

std::optional<StreamedReading>
readCanonicalStreamed(std::istream &input,
                      crypto::IHash *digest,
                      std::string *digestValue,
                      const std::function<bool(XmlDocument::Encoding)> &contentApart,
                      const std::function<bool(XmlDocument::Encoding)> &textBeside)
{
    const std::istream::pos_type start = input.tellg();
    if (start == std::istream::pos_type(-1)) {
        return std::nullopt;
    }
    std::optional<XmlDocument::Encoding> encoding;
    bool written = false;
    WrittenForm form = writeForm(
        [&](std::ostream &out) {
            encoding = internal::writeStreamedExclusiveForm(input, out);
            written = static_cast<bool>(out);
        },
        digestValue != nullptr ? digest : nullptr);
    if (!encoding || !written) {
        input.clear();
        input.seekg(start);
        return std::nullopt;
    }
    if (digestValue != nullptr) {
        *digestValue = form.digest;
    }
    const bool apart = contentApart(*encoding);
    const bool beside = textBeside && textBeside(*encoding);
    CanonicalReading reading = readForm(std::move(form), std::nullopt, apart, beside);
    return StreamedReading{std::move(reading), *encoding};
}

} // namespace orvalen::plugin::xml

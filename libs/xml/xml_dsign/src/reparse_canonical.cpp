#include "xml/xml_dsign/reparse_canonical.h"

#include "xml/xml_dsign/canonicalize_xml.h"

#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>

namespace orvalen::plugin::xml {

namespace {

/// Appends what is written to a string, up to what one parse can take.
class StringAppender final : public std::streambuf
{
public:
    explicit StringAppender(std::string &target)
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
    std::string &target_;
};

} // namespace

XmlDocument reparseCanonical(XmlDocument document, std::string &canonical)
{
    const std::size_t from = canonical.size();
    std::optional<XmlDocument> first(std::move(document));
    {
        StringAppender sink(canonical);
        std::ostream out(&sink);
        canonicalizeXml(*first, out, false, true);
    }
    first.reset();
    return XmlDocument(canonical.data() + from, static_cast<unsigned>(canonical.size() - from));
}

} // namespace orvalen::plugin::xml

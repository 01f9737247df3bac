// XML over arbitrary bytes: parsing, serialising (and parsing the serialised form again),
// the three canonical forms and the selection of an element by its Id. Failures must come
// as the system's exceptions.
#include "fuzz_check.h"
#include "shared/exception.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_platform_guard.h"
#include "xml/xml_dsign/canonicalize_xml.h"
#include "xml/xml_dsign/xml_security_guard.h"

#include <cstdint>
#include <sstream>
#include <string>

using namespace orvalen::plugin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const xml::XmlPlatformGuard platform;
    static const xml::XmlSecurityGuard security;

    boost::optional<xml::XmlDocument> document;
    try {
        document.emplace(reinterpret_cast<const char *>(data), static_cast<unsigned>(size));
    } catch (const exception::Exception &) {
        return 0;
    }
    const std::string text = document->content<std::string>();
    {
        const xml::XmlDocument again(text.data(), static_cast<unsigned>(text.size()));
        FUZZ_CHECK(again.content<std::string>() == text);
    }
    document->content<std::string>(xml::XmlDocument::Utf16, true);
    try {
        document->content<std::string>(xml::XmlDocument::Windows1251);
    } catch (const exception::Exception &) {
        // characters that code page has not
    }

    const bool forms[][2] = {{false, false}, {true, false}, {false, true}};
    for (const auto &form : forms) {
        std::ostringstream out;
        try {
            xml::canonicalizeXml(*document, out, form[0], form[1]);
        } catch (const exception::Exception &) {
        }
    }
    for (const wchar_t *id : {L"id1", L"a", L""}) {
        try {
            const auto element =
                document->selectElement(std::wstring(L"//*[@Id='") + id + L"']");
            if (element) {
                std::ostringstream out;
                xml::canonicalizeXml(*document, *element, out, false, true);
            }
        } catch (const exception::Exception &) {
        }
    }
    return 0;
}

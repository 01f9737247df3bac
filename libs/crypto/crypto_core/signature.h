#pragma once

#include "shared/crypto_file.h"
#include "shared/file_info.h"

#include <forward_list>
#include <set>
#include <string>
#include <tuple>

namespace orvalen::plugin::crypto::format {

/// The signing request of "signature" and "signatureV2".
struct Signature
{
    /// Whether the signing dialog is shown (JSON "persistent").
    struct Visualization
    {
        std::string persistent;
    };

    /// One signed attribute asked for by the page (JSON "name", "type", "value").
    struct Attribute
    {
        std::string name;  ///< an attribute OID or alias
        std::string type;  ///< a value type name or alias
        std::string value; ///< the value text
    };

    /// The time-stamp setting (JSON "tsaUrl", "require").
    struct Timestamp
    {
        std::string tsaUrl;
        std::string require;

        /// `require` read as a boolean ("true", "TRUE" or "1").
        bool required() const;
    };

    /// The parameters of an XML signature.
    struct Xml
    {
        std::string type;
        std::string addKeyInfo;
        std::string canonicalization;
        std::string referenceNS;
        std::string referenceURI;
        std::string elementToSignXPath;
        std::string signToElementXPath;
        std::set<std::string> transforms;
    };

    /// The signature type and XML parameters of one document, by its id.
    struct FileSignParams
    {
        std::string id;
        std::string type;
        Xml xml;
    };

    std::forward_list<File> files;
    FileInfo certificate;
    std::string provider; ///< UTF-8 provider or token model name; may be empty
    std::string type;     ///< "attached", "detached", "xmldsig", ...
    Visualization visualization;
    Timestamp timestamp;
    Xml xml;
    std::set<FileSignParams> filesSignParams; ///< ordered by id, then type
    std::set<Attribute> attributes;           ///< ordered by name, type, value
};

/// JSON: "name" and "type" required, "value" optional.
template <class Io>
void jsonIo(Io &io, Signature::Attribute &attribute);

/// JSON: "tsaUrl" then "require", both optional.
template <class Io>
void jsonIo(Io &io, Signature::Timestamp &timestamp);

template <class Io>
void jsonIo(Io &io, Signature::Visualization &visualization);

template <class Io>
void jsonIo(Io &io, Signature::Xml &xml);

/// JSON: "id" and "type" required, "xml" optional.
template <class Io>
void jsonIo(Io &io, Signature::FileSignParams &params);

/// JSON: "files" required; "visualization", "timestamp", "certificate", "provider", "type",
/// "xml", "attributes", "filesSignParams" optional.
template <class Io>
void jsonIo(Io &io, Signature &signature);

inline bool operator<(const Signature::Attribute &a, const Signature::Attribute &b)
{
    return std::tie(a.name, a.type, a.value) < std::tie(b.name, b.type, b.value);
}

/// The xml block takes no part: a second entry of one id and type is dropped.
inline bool operator<(const Signature::FileSignParams &a, const Signature::FileSignParams &b)
{
    return std::tie(a.id, a.type) < std::tie(b.id, b.type);
}

} // namespace orvalen::plugin::crypto::format

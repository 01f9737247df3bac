#pragma once

#include "shared/file_info.h"

#include <map>
#include <string>
#include <vector>

namespace orvalen::plugin::ui {

/// The part of a signature request (the JSON text in a request message's method data) that
/// the signing dialog reads: the documents and how each is labelled, the certificate the
/// request names, the provider text and the XML block's element to sign. Everything else in
/// the request is passed on untouched by `rewriteSigningRequest`.
struct SigningRequest
{
    /// The XML block ("xml"): where the element that is signed sits in an XML document.
    struct Xml
    {
        std::string referenceURI;
        std::string elementToSignXPath;
    };

    /// One document's own parameters: the first "filesSignParams" record of its id in the
    /// request's set order (by id, then type).
    struct FileParams
    {
        std::string type;
        Xml xml; ///< the record's "xml" block; empty when it has none
    };

    FileInfo certificate;        ///< "certificate"; no path and no content when none is named
    std::string provider;        ///< "provider", UTF-8; may be empty
    std::string type;            ///< "type", the signature type of every document by default
    std::vector<FileInfo> files; ///< "files", in request order
    std::map<std::string, FileParams> filesSignParams; ///< "filesSignParams" records by id
    Xml xml;                                          ///< "xml"

    /// The signature type of `document`: its entry in `filesSignParams`, else `type`.
    std::string signatureType(const FileInfo &document) const;

    /// Where the signed element of `document` sits: its entry's xml block when it has an
    /// entry (as the document is signed), else the request's.
    Xml signatureXml(const FileInfo &document) const;
};

/// Reads the dialog's part of a signature request. Keys that are absent leave their fields
/// empty; ApplicationException 20001 (with the reason attached) when the text is no JSON
/// object or a known key holds a value of the wrong kind.
SigningRequest parseSigningRequest(const std::string &json);

/// The request `json` with its "certificate" replaced by `certificate` and its "provider" by
/// `provider`; every other member is kept as it was. Raises as `parseSigningRequest`.
std::string rewriteSigningRequest(const std::string &json,
                                  const FileInfo &certificate,
                                  const std::string &provider);

} // namespace orvalen::plugin::ui

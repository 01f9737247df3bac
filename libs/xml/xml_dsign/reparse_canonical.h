#pragma once

#include "crypto/crypto_core/i_hash.h"
#include "xml/xml_document/xml_document.h"

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>

namespace orvalen::plugin::xml {

namespace internal {
class CanonicalChildren;
} // namespace internal

/// The document read again from its Exclusive XML Canonicalization without comments (what
/// `canonicalizeXml(document, out, false, true)` writes). The canonical bytes are kept in
/// pieces as the canonicaliser writes them; with `digest`, a second thread digests them
/// meanwhile and `digestValue` receives the digest octets. The tree they are made from is let
/// go before they are parsed (when the caller holds no other copy of `document`), its memory
/// filled again by the new tree, and each piece goes back to the system once the parser has
/// read it: the two trees are never held at once, and the whole text never stands beside the
/// new tree. Failures raise what the two
/// steps raise; when the canonicalisation fails, its error is the one raised. A digest that
/// fails (or finds no thread to run on) leaves `digestValue` empty, and the document is read
/// as without one.
XmlDocument reparseCanonical(XmlDocument document,
                             crypto::IHash *digest = nullptr,
                             std::string *digestValue = nullptr);

/// A document read again from its exclusive canonical form: whole, or, when `children` is
/// set, as the document with its document element's content left out (and everything else
/// kept), that content being kept as canonical text to be written out in its place.
struct CanonicalReading
{
    XmlDocument document;
    std::shared_ptr<internal::CanonicalChildren> children;
    /// When asked for: the document element's content as text while `document` holds it too,
    /// to be written out in the place of the content's nodes (`children` is then none).
    std::shared_ptr<internal::CanonicalChildren> textBeside;
};

/// As `reparseCanonical`; with `contentApart`, the document element's content is not parsed
/// but kept as text when nothing but writing it out again is to be done with it: when the
/// digest of the form was made (so that no signature needs its nodes), the document is of
/// XML 1.0 and its canonical form would parse again: every element's attributes are unique
/// and within the parser's limit, and every prefix is declared. Otherwise the document is
/// read whole (and a form that does not parse raises the parser's error, as without). With
/// `textBeside` (and the content not apart), the document is read whole and its element's
/// content is also kept as text (`CanonicalReading::textBeside`), when its layout is found.
CanonicalReading readCanonical(XmlDocument document,
                               crypto::IHash *digest,
                               std::string *digestValue,
                               bool contentApart,
                               bool textBeside = false);

/// A document read into its canonical form straight from its bytes, and the encoding its XML
/// declaration names.
struct StreamedReading
{
    CanonicalReading reading;
    XmlDocument::Encoding encoding;
};

/// As `readCanonical` for the document `input` holds, made without a first tree, from the
/// parser's events (see `internal::writeStreamedExclusiveForm`): the same canonical form, the
/// same digest and the same document read again from it, its content kept apart when
/// `contentApart` says so for the declared encoding, and its text kept beside the whole tree
/// when `textBeside` says so. None when the form cannot be made that way or `input` cannot be
/// read again from where it stands; `input` is then back there, to be read as a tree.
std::optional<StreamedReading>
readCanonicalStreamed(std::istream &input,
                      crypto::IHash *digest,
                      std::string *digestValue,
                      const std::function<bool(XmlDocument::Encoding)> &contentApart,
                      const std::function<bool(XmlDocument::Encoding)> &textBeside = {});

} // namespace orvalen::plugin::xml

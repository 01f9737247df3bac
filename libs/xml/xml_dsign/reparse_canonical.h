#pragma once

#include "crypto/crypto_core/i_hash.h"
#include "xml/xml_document/xml_document.h"

#include <string>

namespace orvalen::plugin::xml {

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

} // namespace orvalen::plugin::xml

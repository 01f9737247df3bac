#pragma once

#include "shared/file_info.h"

#include <boost/utility/string_view.hpp>

#include <string>

namespace orvalen::plugin::module {

/// The SMEV normal form (UTF-8) of the whole XML document. The algorithm must be the SMEV
/// transform URI exactly: CryptoException 30015 when empty, 30008 for any other. The
/// document is parsed without DTD or external entities (XmlException 31006 when it is not
/// well-formed); an element in no namespace gives CryptoException 30037 naming it.
std::string normalize(const FileInfo &file, boost::string_view algorithm);

} // namespace orvalen::plugin::module

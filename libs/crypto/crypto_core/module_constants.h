#pragma once

#include <set>
#include <string>

namespace orvalen::plugin::crypto {

/// The personal certificate store.
inline const std::string defaultStoreName = "my";

/// The document extensions the signing dialog can preview.
inline const std::set<std::string> previewableExtensions = {".jpeg", ".jpg", ".png", ".txt",
                                                            ".xml"};

/// The document extensions the signing dialog shows as text.
inline const std::set<std::string> textPreviewExtensions = {".txt", ".xml"};

} // namespace orvalen::plugin::crypto

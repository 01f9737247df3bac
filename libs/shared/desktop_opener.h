#pragma once

#include <boost/filesystem/path.hpp>

#include <functional>

namespace orvalen::plugin::desktop {

/// Hands a local file to the desktop's default application.
using Opener = std::function<void(const boost::filesystem::path &)>;

/// Replaces the opener (tests capture what would be opened); returns the previous one. The
/// default asks QDesktopServices (xdg-open). Not meant to change while documents are opened.
Opener setOpener(Opener opener);

/// Opens `file` with the current opener; the answer of the desktop is not awaited.
void openLocalFile(const boost::filesystem::path &file);

} // namespace orvalen::plugin::desktop

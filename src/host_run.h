#pragma once

#include <boost/shared_ptr.hpp>

class QApplication;

namespace orvalen::plugin {

namespace format {
struct Config;
} // namespace format

/// The host's start-up and event loop: the application settings, the crash dumper, the
/// program folder as current folder, fonts and translation, the configuration brought up to
/// date, the session started (modules loaded and attached, style sent), the tray, and the
/// transport run on a thread of its own until it ends. Answers the event loop's result: 1 when
/// the transport could not start its thread, else 0; a thread that cannot be started at all
/// raises. The modules are ended before it returns, while the application object still
/// exists.
int run(QApplication &app, boost::shared_ptr<format::Config> config);

/// The `--algorithms` start-up for a token name: the modules of the user configuration
/// loaded and attached (with the program folder as current folder) so that their tokens can
/// be looked up. Nothing is sent to the extension.
void attachModulesForTokens();

} // namespace orvalen::plugin

// The host program `plugin`: started by the browser as its native-messaging host, or by the
// installer and by people with one of the one-shot options.
#include "command_line.h"
#include "crypto/crypto_core/user_agent.h"
#include "crypto/cryptoki/back_end.h"
#include "crypto/wincrypt/back_end.h"
#include "environment/frame_output.h"
#include "font_config_exit.h"
#include "headless_platform.h"
#include "host_run.h"
#include "install_config.h"
#include "logging.h"
#include "session/session.h"
#include "shared/path_registry.h"

#include <QApplication>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/trivial.hpp>
#include <boost/scope_exit.hpp>
#include <boost/throw_exception.hpp>

#include <csignal>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <malloc.h>

using namespace orvalen::plugin;

namespace {

std::string userAgentRecord()
{
    std::ostringstream out;
    crypto::tools::writeUserAgent(out, crypto::tools::clientInfo());
    return out.str();
}

/// The log folder; empty when none can be had (a data folder that may not be written), and
/// the host then logs to standard error alone.
boost::filesystem::path usableLogDir(std::string &why)
{
    try {
        return PathRegistry::logDir();
    } catch (const std::exception &e) {
        why = e.what();
        return {};
    }
}

int startHost(QApplication &app)
{
    std::string noLogDir;
    const boost::filesystem::path logDir = usableLogDir(noLogDir);
    initLogging(logDir, 0xA00000, 50, boost::log::trivial::info, true);
    if (logDir.empty()) {
        BOOST_LOG_TRIVIAL(warning)
            << "no log folder (" << noLogDir << "), the log goes to standard error only";
    }
    // The host's own crypto core makes its CryptoAPI objects (providers for --algorithms).
    wincrypt::registerBackEnd();
    cryptoki::registerBackEnd();

    QCoreApplication::setApplicationVersion(QStringLiteral(PLUGIN_VERSION));
    QCommandLineParser parser;
    const HostOptions options;
    options.addTo(parser);
    std::string arguments;
    for (const QString &argument : QCoreApplication::arguments()) {
        arguments += argument.toStdString() + ' ';
    }
    BOOST_LOG_TRIVIAL(debug) << "Command line parameters: " << arguments;
    parser.process(app);

    if (parser.isSet(options.agent)) {
        BOOST_LOG_TRIVIAL(info) << "User agent: " << userAgentRecord();
        return 0;
    }
    if (parser.isSet(options.config)) {
        installConfig(boost::filesystem::path(parser.value(options.config).toStdString()));
        return 0;
    }
    if (parser.isSet(options.algorithms)) {
        const QStringList args = parser.positionalArguments();
        if (args.size() != 1) {
            printAlgorithms(args);
            return 0;
        }
        // The token modules end, and finalise their vendor libraries, before the process
        // exits, also when the listing fails: left to the exit, a library would be finalised
        // after its own static data is gone.
        const auto session = Session::instance();
        BOOST_SCOPE_EXIT_ALL(&session)
        {
            session->teardown();
        };
        attachModulesForTokens();
        printAlgorithms(args);
        return 0;
    }

    boost::shared_ptr<format::Config> config;
    if (parser.isSet(options.parentWindow)) {
        config = configFromCommandLine(parser.value(options.parentWindow));
    } else if (parser.isSet(options.request)) {
        config = configFromCommandLine(parser.value(options.request));
    } else if (!parser.positionalArguments().isEmpty()) {
        config = configFromPositionalArguments(parser.positionalArguments());
    }
    if (!config) {
        BOOST_THROW_EXCEPTION(std::runtime_error("no config specified"));
    }
    return run(app, config);
}

} // namespace

int main(int argc, char **argv)
{
    // Frames and documents pass through buffers of up to many megabytes, one after the other.
    // Kept in the heap once freed, they are reused without the page faults of fresh mappings.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    std::locale::global(std::locale("C.UTF-8"));
    // Standard output carries only frames; a peer that has gone is seen as a failed write.
    plugin_reserve_frame_output();
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit fails with EFBIG and is answered as a full disk is.
    std::signal(SIGXFSZ, SIG_IGN);
    chooseHeadlessPlatform();
    try {
        QApplication app(argc, argv);
        const FontConfigExit fontConfigExit;
        return startHost(app);
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "exception: "
                                 << boost::current_exception_diagnostic_information();
        return 1;
    }
}

#include "host_run.h"

#include "config_setup.h"
#include "crash_dumper.h"
#include "environment/frame_output.h"
#include "peer_watcher.h"
#include "session/iprotocol.h"
#include "session/session.h"
#include "shared/config.h"
#include "shared/config_file.h"
#include "shared/path_registry.h"
#include "system_tray.h"
#include "termination_handler.h"
#include "translation.h"
#include "ui/fonts.h"
#include "ui/pending_dialogs.h"
#include "ui/worker.h"

#include <QApplication>
#include <QDir>
#include <QThreadPool>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/log/trivial.hpp>
#include <boost/scope_exit.hpp>
#include <boost/throw_exception.hpp>

#include <stdexcept>

#include <unistd.h>

namespace orvalen::plugin {

namespace {

bool hasDependencies(const boost::shared_ptr<format::Config> &config)
{
    return config && !config->dependencies.empty();
}

// Runs the transport on the pool; when it ends, for whatever reason, the event loop quits.
void startTransport(QApplication &app, module::IProtocol &protocol)
{
    auto *worker = new Worker<void>(&app, [&protocol] { protocol.exec(); });
    worker->setErrorHandler([](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(warning) << "failed, reason: " << e.what();
        } catch (...) {}
    });
    worker->setFinishedHandler([] {
        BOOST_LOG_TRIVIAL(info) << "finish";
        QCoreApplication::quit();
    });
    worker->start();
}

} // namespace

int run(QApplication &app, boost::shared_ptr<format::Config> config)
{
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName(QStringLiteral("velmor"));
    QCoreApplication::setApplicationName(QStringLiteral("plugin"));
    QThreadPool::globalInstance()->setMaxThreadCount(4);
    setupCrashDumper();
    app.setProperty(module::startFolderProperty, QDir::currentPath());
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    BOOST_LOG_TRIVIAL(info) << "start core, category: " << config->format.category
                            << ", version: " << config->format.version;
    ui::registerFonts();
    const Translation translation(PathRegistry::localizationFile());
    BOOST_LOG_TRIVIAL(info) << "start";

    const boost::shared_ptr<Session> session = Session::instance();
    // The modules end while the application object still exists, after the transport's
    // thread has stopped using them.
    BOOST_SCOPE_EXIT_ALL(&session)
    {
        QThreadPool::globalInstance()->waitForDone();
        session->teardown();
    };

    processConfig(session, config);
    session->init(config, hasDependencies);
    const std::unique_ptr<SystemTray> tray = createSystemTray();

    module::IProtocol *protocol = session->protocol();
    if (!protocol) {
        BOOST_THROW_EXCEPTION(std::runtime_error("no protocol found"));
    }
    // SIGTERM and its kin (a browser closing the host, the tray's Exit in another process,
    // a terminal), and a browser that has closed both pipes, end the host the normal way
    // through the transport: the request in progress is asked to stop, its dialogs end as
    // cancelled, a reply nobody reads is given up, and the event loop quits.
    const auto endHost = [protocol] {
        protocol->interrupt();
        ui::qt::PendingDialogs::endAll();
    };
    TerminationHandler termination;
    QObject::connect(&termination, &TerminationHandler::terminationRequested, &app, endHost);
    PeerWatcher browser(STDIN_FILENO, plugin_frame_output());
    QObject::connect(&browser, &PeerWatcher::peerGone, &app, [endHost] {
        BOOST_LOG_TRIVIAL(info) << "the browser has closed both pipes";
        endHost();
    });
    startTransport(app, *protocol);
    return QApplication::exec();
}

void attachModulesForTokens()
{
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    const auto session = Session::instance();
    session->loader().load(format::loadConfig(PathRegistry::currentConfigFile()));
    session->attachModules();
}

} // namespace orvalen::plugin

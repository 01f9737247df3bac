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
#include "ui/pending_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QThread>
#include <QThreadPool>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/log/trivial.hpp>
#include <boost/scope_exit.hpp>
#include <boost/throw_exception.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace orvalen::plugin {

namespace {

bool hasDependencies(const boost::shared_ptr<format::Config> &config)
{
    return config && !config->dependencies.empty();
}

/// The transport's `exec` on a thread of its own, so that a thread that cannot be made is
/// seen at once (a pool keeps a task whose thread failed queued for ever). When `exec` ends,
/// for whatever reason, the event loop quits: with exit code 1 when the transport could not
/// start its own thread, else 0.
class TransportThread final
{
public:
    explicit TransportThread(module::IProtocol &protocol)
        : protocol_(protocol)
        , thread_(QThread::create([this] { runTransport(); }))
    {
        // The thread object lives on the GUI thread: the report is queued there, and goes
        // with the object.
        QObject::connect(
            thread_.get(),
            &QThread::finished,
            thread_.get(),
            [this] {
                BOOST_LOG_TRIVIAL(info) << "finish";
                QCoreApplication::exit(startFailed_ ? 1 : 0);
            },
            Qt::QueuedConnection);
        thread_->start();
        if (!thread_->isRunning() && !thread_->isFinished()) {
            BOOST_THROW_EXCEPTION(std::runtime_error("the transport's thread cannot be started"));
        }
    }

    ~TransportThread()
    {
        if (thread_->isRunning()) {
            protocol_.interrupt();
        }
        thread_->wait();
    }

    TransportThread(const TransportThread &) = delete;
    TransportThread &operator=(const TransportThread &) = delete;

private:
    void runTransport()
    {
        try {
            protocol_.exec();
        } catch (const std::system_error &e) {
            BOOST_LOG_TRIVIAL(error) << "failed, reason: " << e.what();
            startFailed_ = true;
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(warning) << "failed, reason: " << e.what();
        } catch (...) {}
    }

    module::IProtocol &protocol_;
    /// Set by the transport's thread before it finishes; read in the report.
    std::atomic<bool> startFailed_{false};
    const std::unique_ptr<QThread> thread_;
};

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
    // The fonts are registered when the first dialog or the tray's menu needs them.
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
    const TransportThread transport(*protocol);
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

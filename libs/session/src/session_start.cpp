// The session operations of the host's start-up: loading and attaching the modules, the style
// document and the protocol lookup.
#include "session/iprotocol.h"
#include "session/module.h"
#include "session/session.h"
#include "session/style_message.h"
#include "shared/atomic_file.h"
#include "shared/exception.h"
#include "shared/file_info.h"
#include "shared/path_registry.h"

#include <QCoreApplication>
#include <QString>

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

std::unique_ptr<FileInfo> currentStyleDocument()
{
    auto style = std::make_unique<FileInfo>();
    style->path = PathRegistry::currentStyleFile().string();
    return style;
}

void checkStyle(const FileInfo &style)
{
    if (style.content.empty()) {
        boost::system::error_code error;
        if (!fs::exists(toPath(style.path), error)) {
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20009)
                                  << exception::Path_(style.path));
        }
    } else if (style.path.empty()) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20007));
    }
}

// Replaces the user style file by a byte copy of the shipped one; a copy that cannot be
// written whole (a full disk) leaves the user file as it was.
void resetUserStyleFile()
{
    const fs::path user = PathRegistry::userStyleFile();
    const fs::path shipped = PathRegistry::defaultStyleFile();
    copyFileAtomically(shipped, user);
    BOOST_LOG_TRIVIAL(info) << "session: reset user style file: " << user.string()
                            << " from default style file:           " << shipped.string();
}

// QApplication::setStyleSheet is a slot, so the session needs no widget library for it; a
// plain QCoreApplication has no such slot and is left alone.
void applyStyleSheet(const std::string &text)
{
    auto *application = QCoreApplication::instance();
    if (application && application->inherits("QApplication")) {
        QMetaObject::invokeMethod(application,
                                  "setStyleSheet",
                                  Qt::DirectConnection,
                                  Q_ARG(QString, QString::fromStdString(text)));
    }
}

} // namespace

bool Session::init(const boost::shared_ptr<format::Config> &config, const ConfigCheck &check)
{
    if (check && !check(config)) {
        return false;
    }
    moduleLoader->load(config);
    attachModules();
    return init(boost::shared_ptr<FileInfo>(currentStyleDocument()));
}

bool Session::init(const boost::shared_ptr<FileInfo> &style)
{
    if (style) {
        BOOST_LOG_TRIVIAL(info) << "session: set style";
        checkStyle(*style);
        styleDocument = std::make_unique<FileInfo>(*style);
    } else {
        BOOST_LOG_TRIVIAL(info) << "session: reset style";
        try {
            resetUserStyleFile();
            styleDocument = currentStyleDocument();
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(warning) << "session: reset style file failed: " << e.what();
            return false;
        }
    }

    if (QCoreApplication::instance()) {
        applyStyleSheet(FileInfo::readAll(*styleDocument));
    }

    auto *transport = protocol();
    if (!transport) {
        return false;
    }
    transport->send(makeStyleMessage(shared_from_this()));
    return true;
}

module::IProtocol *Session::protocol() const
{
    for (auto *module : modules()) {
        if (auto *transport = module->protocol()) {
            return transport;
        }
    }
    return nullptr;
}

} // namespace orvalen::plugin

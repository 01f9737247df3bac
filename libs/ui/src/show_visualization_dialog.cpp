/*
 * Shows the signing dialog of the current edition and treats everything but an acceptance as a
 * cancel. showVisualizationDialog() packs its arguments into Params and hands them to the agent,
 * whose runDialog() creates the dialog, runs it and reports through outcome.
 */
#include "ui/show_visualization_dialog.h"

#include "shared/exception.h"
#include "ui/civora_visualization_dialog.h"
#include "ui/gui_registry.h"
#include "ui/orvalen_visualization_dialog.h"
#include "ui/person_available.h"
#include "ui/ui_agent.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::ui {

namespace {

using VisualizationAgent = qt::UiAgent<BaseVisualizationDialog, BaseVisualizationDialog::Params>;

// Thrown and caught on the spot, so that the exception pointer also carries the source location
// that BOOST_THROW_EXCEPTION adds.
std::exception_ptr cancelled()
{
    try {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20003));
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace

// An explicit specialisation has to be declared before the first use that would instantiate it,
// here the run() call in showVisualizationDialog().
template <>
bool VisualizationAgent::runDialog()
{
    // Asked before anything is created, because a widget cannot be made without a QApplication.
    if (!personAvailable()) {
        BOOST_LOG_TRIVIAL(info) << "ui: nobody can answer the signing dialog, it is cancelled";
        outcome->error = cancelled();
        return false;
    }
    const QSharedPointer<BaseVisualizationDialog> dialog = createVisualizationDialog(params);
    // Anything but an acceptance is a cancel, also a loop ended by the application quitting.
    if (dialog->exec() != 1) {
        outcome->error = cancelled();
        return false;
    }
    return true;
}

// Adds the product name and picture paths from the registry to the caller's values, so neither
// dialog class needs them passed separately.
BaseVisualizationDialog::Params
visualizationParams(const boost::weak_ptr<Session> &session,
                    const boost::shared_ptr<format::Message> &message,
                    bool signatureV2,
                    const VisualizationServices &services)
{
    const GuiRegistry &registry = GuiRegistry::instance();
    BaseVisualizationDialog::Params params;
    params.session = session;
    params.message = message;
    params.title = QString::fromStdString(registry.impl().productName());
    params.logoPath = QString::fromStdString(registry.resourcePath("logo_32x32.png"));
    params.certificateIconPath =
        QString::fromStdString(registry.resourcePath("certificate_32x32.png"));
    params.signatureV2 = signatureV2;
    params.sign = services.sign;
    params.hash = services.hash;
    params.elementPath = services.elementPath;
    return params;
}

// The edition is chosen here alone. The shared pointer owns the dialog; in runDialog() it is the
// only holder shown, and it lets go on return.
QSharedPointer<BaseVisualizationDialog>
createVisualizationDialog(const BaseVisualizationDialog::Params &params)
{
    initResources();
    if (isCivoraEdition()) {
        return QSharedPointer<BaseVisualizationDialog>(new CivoraVisualizationDialog(params));
    }
    return QSharedPointer<BaseVisualizationDialog>(new OrvalenVisualizationDialog(params));
}

void showVisualizationDialog(const boost::weak_ptr<Session> &session,
                             const boost::shared_ptr<format::Message> &message,
                             bool signatureV2,
                             const VisualizationServices &services)
{
    // The value returned by run() is not used; a cancel is recorded in outcome->error.
    VisualizationAgent::run(visualizationParams(session, message, signatureV2, services));
}

} // namespace orvalen::plugin::ui

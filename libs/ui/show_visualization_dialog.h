#pragma once

#include "shared/message.h"
#include "ui/base_visualization_dialog.h"

#include <QSharedPointer>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace orvalen::plugin {
class Session;
}

namespace orvalen::plugin::ui {

/// What the Crypto module lends the signing dialog: the signing itself and the digest that
/// "Copy hash" copies, both run off the GUI thread, and the preview's XPath lookup of the
/// signed element, run on the GUI thread.
struct VisualizationServices
{
    BaseVisualizationDialog::SignFunction sign;
    DocumentItemWidget::HashFunction hash;
    DocumentItemWidget::ElementPathFunction elementPath;
};

/// The dialog's parameters for one request: the edition's product title and the two
/// picture paths of its resource folder.
BaseVisualizationDialog::Params
visualizationParams(const boost::weak_ptr<Session> &session,
                    const boost::shared_ptr<format::Message> &message,
                    bool signatureV2,
                    const VisualizationServices &services);

/// The edition's signing dialog, without a parent: the portal dialog in the portal edition,
/// the own-edition dialog otherwise. GUI thread only.
QSharedPointer<BaseVisualizationDialog>
createVisualizationDialog(const BaseVisualizationDialog::Params &params);

/// Shows the signing dialog for one signature request on the GUI thread and waits. Returns
/// when the dialog was accepted (the reply or the error fields are then in `message`);
/// raises ApplicationException 20003 when it was cancelled or closed, or at once when nobody
/// can answer a dialog; an exception raised while the dialog was built, unchanged. Not on
/// the GUI thread.
void showVisualizationDialog(const boost::weak_ptr<Session> &session,
                             const boost::shared_ptr<format::Message> &message,
                             bool signatureV2,
                             const VisualizationServices &services);

} // namespace orvalen::plugin::ui

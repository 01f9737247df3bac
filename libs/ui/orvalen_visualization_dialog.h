/*
 * Supplies the own edition's parts of the signing dialog, such as its document rows and menu
 * footer, by overriding virtual methods of BaseVisualizationDialog.
 */
#pragma once

#include "ui/base_visualization_dialog.h"

namespace orvalen::plugin::ui {

/// The signing dialog of the own edition.
class OrvalenVisualizationDialog final : public BaseVisualizationDialog
{
    Q_OBJECT

public:
    explicit OrvalenVisualizationDialog(const Params &params);
    ~OrvalenVisualizationDialog() override;

protected:
    void adjustCardSpacing(QBoxLayout *cardLayout) override;
    QLayout *createMenuFooter() override;
    DocumentItemWidget *createDocumentItem(const DocumentItemWidget::Params &params,
                                           QWidget *parent) override;
    QWidget *createHashAlgorithmCaption() override;
    // Unlike the portal dialog, this class does not override `showSigningError`, so signing
    // failures are shown the base class's way.
    void adjustMessageBoxLayout(QGridLayout *layout) override;
};

} // namespace orvalen::plugin::ui

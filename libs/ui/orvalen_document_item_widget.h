#pragma once

#include "ui/document_item_widget.h"

class QPushButton;

namespace orvalen::plugin::ui {

/// A document row of the own edition: name with the preview box, caption with type and
/// size, "Open file", "Copy hash" and the signature type.
class OrvalenDocumentItemWidget final : public DocumentItemWidget
{
    Q_OBJECT

public:
    OrvalenDocumentItemWidget(const Params &params, QWidget *parent);
    ~OrvalenDocumentItemWidget() override;

    QLabel *caption() const { return captionLabel; }

    QPushButton *copyHashAction() const { return copyHashButton; }

protected:
    QBoxLayout *createHeaderLayout() override;
    QLabel *createCaptionLabel() override;
    QBoxLayout *createActionsLayout() override;
    void setExpanded(bool expanded) override;
    QPixmap scaledPixmap(const QImage &image) override;
    void fillDescription() override;

private:
    QLabel *captionLabel = nullptr;
    QPushButton *copyHashButton = nullptr;
};

} // namespace orvalen::plugin::ui

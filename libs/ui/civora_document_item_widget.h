#pragma once

#include "ui/document_item_widget.h"

#include <map>
#include <string>

class QPushButton;

namespace orvalen::plugin::ui {

/// A document row of the portal edition: file-type icon, name button and preview box, and
/// "Открыть" with the size.
class CivoraDocumentItemWidget final : public DocumentItemWidget
{
    Q_OBJECT

public:
    CivoraDocumentItemWidget(const Params &params, QWidget *parent);
    ~CivoraDocumentItemWidget() override;

    /// The resource path of the icon of a lower-case extension (with its dot); the ".unw"
    /// icon for an extension without one of its own.
    static std::string fileTypeIcon(const std::string &extension);

    /// The 50 rows from extension to icon.
    static const std::map<std::string, std::string> &fileTypeIcons();

    QLabel *icon() const { return iconLabel; }

    QPushButton *header() const { return headerButton; }

    QLabel *fileSize() const { return fileSizeLabel; }

protected:
    QBoxLayout *createHeaderLayout() override;
    QLabel *createCaptionLabel() override;
    QBoxLayout *createActionsLayout() override;
    void setExpanded(bool expanded) override;
    QPixmap scaledPixmap(const QImage &image) override;
    void fillDescription() override;

private:
    QLabel *iconLabel = nullptr;
    QPushButton *headerButton = nullptr;
    QLabel *fileSizeLabel = nullptr;
};

} // namespace orvalen::plugin::ui

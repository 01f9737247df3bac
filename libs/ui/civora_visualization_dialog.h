#pragma once

#include "ui/base_visualization_dialog.h"

namespace orvalen::plugin::ui {

/// The signing dialog of the portal edition.
class CivoraVisualizationDialog final : public BaseVisualizationDialog
{
    Q_OBJECT

public:
    explicit CivoraVisualizationDialog(const Params &params);
    ~CivoraVisualizationDialog() override;

    /// The reason shown in the token box for a signing failure: for CryptoException 30019
    /// and 30001; empty for every other error.
    static QString tokenFailureReason(const std::exception_ptr &error);

    /// The token device of a signing failure's box: the present device of a token module
    /// whose id contains the provider name (case ignored), when the name is a token model's.
    static boost::shared_ptr<cryptoki::Device>
    findCertificateToken(const boost::weak_ptr<Session> &session, const std::string &provider);

protected:
    void adjustCardSpacing(QBoxLayout *cardLayout) override;
    QLayout *createMenuFooter() override;
    DocumentItemWidget *createDocumentItem(const DocumentItemWidget::Params &params,
                                           QWidget *parent) override;
    QWidget *createHashAlgorithmCaption() override;
    void adjustMessageBoxLayout(QGridLayout *layout) override;
    void showSigningError(std::exception_ptr error) override;
};

} // namespace orvalen::plugin::ui

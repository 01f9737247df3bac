#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "shared/file_info.h"
#include "ui/signing_request.h"

#include <QImage>
#include <QPixmap>
#include <QStackedWidget>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QAbstractButton;
class QBoxLayout;
class QLabel;
class QTextBrowser;
class QTextEdit;

namespace orvalen::plugin::ui {

/// One document row of the signing dialog: a loading picture while the document is
/// described in the background, then a header, a preview area (pictures as images, text and
/// XML as plain text, shown when the preview box is ticked), a caption and actions. The
/// editions supply the header, caption, actions, heights and texts. GUI thread only.
class DocumentItemWidget : public QStackedWidget
{
    Q_OBJECT

public:
    /// The document's digest with a certificate's hash algorithm, as the Crypto module's
    /// hash method makes it (hexadecimal text).
    using HashFunction = std::function<std::string(
        const FileInfo &document, const boost::shared_ptr<crypto::ICertificate> &)>;
    /// The elements from the one an XPath selects in an XML text (UTF-8) up to the document
    /// element, innermost first, each by local name and position among its same-name
    /// siblings; empty when nothing is selected; raises when the text or the XPath cannot be
    /// read. Lent by the owner of the XML libraries, which are loaded only for it.
    using ElementPathFunction = std::function<std::vector<std::pair<std::wstring, int>>(
        const std::string &text, const std::wstring &xpath)>;

    struct Params
    {
        /// The request's document; owned by the dialog's request.
        const FileInfo *file = nullptr;
        /// The dialog's current certificate, followed as it changes.
        const boost::shared_ptr<crypto::ICertificate> *certificate = nullptr;
        std::string type;
        bool single = false;
        SigningRequest::Xml xml;
        /// The digest for "Copy hash"; none offers an empty text.
        HashFunction hash;
        /// The XPath lookup of the signed element; none marks no element found by XPath.
        ElementPathFunction elementPath;
    };

    /// Where an element's content lies in a previewed text, in UTF-16 code units: from the
    /// first character after its start tag to the first character of its end tag.
    struct ElementRange
    {
        bool found = false;
        int start = 0;
        int end = 0;
    };

    DocumentItemWidget(const Params &params, QWidget *parent);
    ~DocumentItemWidget() override;

    /// Whether the preview can show a document with this extension (exact match); a
    /// document without one is shown as text.
    static bool isPreviewable(const std::string &extension);
    /// Whether a document with this extension is previewed as text: none, a bare dot,
    /// ".txt" or ".xml".
    static bool isText(const std::string &extension);

    /// Not previewable by extension, or larger than 50 MiB.
    bool isUnsupported() const;

    /// The attention picture and its tool tip: too large when `previewable`, else an
    /// unsupported format.
    void showUnsupportedMark(bool previewable);

    /// The document's digest with the chosen certificate's hash algorithm, as hexadecimal
    /// text; empty without a certificate or when no digest can be made.
    QString documentHash() const;

    /// The document as described; empty until the description arrives.
    const FileDescription &fileDescription() const { return description; }

    /// The preview box; null until the page is built.
    QAbstractButton *previewButton() const { return previewBox; }

    /// The preview's text page and picture.
    QTextBrowser *textPreview() const { return textBrowser; }

    QLabel *imagePreview() const { return imageLabel; }

    /// The content of the `occurrence`-th (1-based) element whose tag name ends in `name`
    /// (any prefix), searched from `from`; its end tag must begin at or before `to`. Inner
    /// elements of the same name are skipped: the end tag taken closes every tag opened
    /// after the start tag.
    static ElementRange
    locateElementByName(const QString &text, const QString &name, int occurrence, int from, int to);

    /// The content of the element that carries the attribute id (any case, not prefixed)
    /// with the value `referenceURI` in either kind of quotes.
    static ElementRange locateElementById(const QString &text, const QString &referenceURI);

    /// The content of the element the XPath selects, found by walking the text from the
    /// document element down by name and position; `path` selects it. Text that does not
    /// parse, or no `path`: not found.
    static ElementRange locateElementByXPath(const QString &text,
                                             const std::wstring &xpath,
                                             const ElementPathFunction &path);

    /// A previewed document's bytes as text: 8-bit text as Windows-1251, UTF-16 in either
    /// byte order, everything else as UTF-8.
    static QString decodePreviewText(const std::string &bytes);

    /// Marks the range with the highlight colour and scrolls it into view.
    static void highlightRange(QTextEdit *edit, int start, int end);

signals:
    void layoutUpdated();
    void adjustLayout();
    void adjustFailed(std::exception_ptr reason);

public slots:
    void updateLayout();
    /// Opens the document in the desktop's default application, on a thread of its own.
    void openDocument();
    /// Puts the document's digest on the clipboard; it is made on the pool, and the button
    /// that asked for it stays disabled meanwhile.
    void copyHash();

protected:
    virtual QBoxLayout *createHeaderLayout() = 0;
    virtual QLabel *createCaptionLabel() = 0;
    virtual QBoxLayout *createActionsLayout() = 0;
    virtual void setExpanded(bool expanded) = 0;
    virtual QPixmap scaledPixmap(const QImage &image) = 0;
    virtual void fillDescription() = 0;

    /// Adds the document page (page 1) from the edition's parts.
    void addDocumentPage();
    /// Starts describing the document.
    void startDescription();

    bool certificateChosen() const { return certificate && *certificate; }

    FileDescription description;
    QStackedWidget *contentStack = nullptr;
    QAbstractButton *previewBox = nullptr;
    const FileInfo *file = nullptr;
    const boost::shared_ptr<crypto::ICertificate> *certificate = nullptr;
    std::string type;
    bool single = false;
    SigningRequest::Xml xml;
    QLabel *imageLabel = nullptr;
    QLabel *attentionLabel = nullptr;
    bool loaded = false;

private:
    HashFunction hash;
    ElementPathFunction elementPath;
    void loadPreview();
    QImage readPreviewPicture() const;
    void markSignedElement();
    void describe();

    QTextBrowser *textBrowser = nullptr;
    bool describing = false;
    bool hashing = false;
};

} // namespace orvalen::plugin::ui

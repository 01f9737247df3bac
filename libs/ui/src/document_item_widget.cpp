/*
 * Carries one document's row from a progress picture to an optional preview. The derived
 * constructor calls addDocumentPage and then startDescription, whose queued signal runs describe;
 * a worker describes the file, and its result is stored in description before fillDescription
 * shows it. From then on the checkbox drives updateLayout, which loads the preview on the first
 * tick and expands or collapses the row. The description is shared by the preview and support
 * checks, so these mean something only once the worker has answered. Opening the document and
 * copying its hash run in the background on copies of the data.
 */
#include "ui/document_item_widget.h"

#include "shared/base64.h"
#include "shared/encoding.h"
#include "ui/gui_registry.h"
#include "ui/progress_wrapper.h"
#include "ui/worker.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QBuffer>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QVariant>

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

namespace orvalen::plugin::ui {

namespace {

const std::set<std::string> imageExtensions = {".png", ".bmp", ".jpg", ".jpeg"};
const std::set<std::string> textExtensions = {".txt", ".xml"};
// Extensions here are compared as given, in lower case with the dot. A ".bmp" file can be decoded
// as a picture, but it is not in this set, so isUnsupported reports it and the row offers no
// preview.
const std::set<std::string> previewableExtensions = {".txt", ".jpg", ".jpeg", ".png", ".xml"};

// In bytes: 50 x 1024 x 1024. A file of exactly this size is still previewed.
constexpr std::uint64_t previewSizeLimit = 52428800;
// Only the first 1048576 bytes of a text are read, so a longer one is shown cut.
constexpr std::streamsize textPreviewLimit = 1048576;
constexpr qint64 maxPreviewPixels = 50000000;
// The widest picture a row of either edition shows.
constexpr int previewDecodeWidth = 325;

} // namespace

DocumentItemWidget::DocumentItemWidget(const Params &params, QWidget *parent)
    : QStackedWidget(parent)
    , file(params.file)
    , certificate(params.certificate)
    , type(params.type)
    , single(params.single)
    , xml(params.xml)
    , hash(params.hash)
    , elementPath(params.elementPath)
{
    // This becomes page 0, shown until fillDescription turns to page 1. The page from
    // addDocumentPage must therefore be the next one added.
    addWidget(ProgressWrapper::create(nullptr, QString()));
    setProperty("qss", QStringLiteral("documentItemWidget"));
    setCurrentIndex(0);
    connect(this,
            &DocumentItemWidget::adjustLayout,
            this,
            &DocumentItemWidget::describe,
            Qt::QueuedConnection); // after the dialog has wired the row's failure signal
}

DocumentItemWidget::~DocumentItemWidget() = default;

bool DocumentItemWidget::isPreviewable(const std::string &extension)
{
    return isText(extension) || previewableExtensions.count(extension) > 0;
}

bool DocumentItemWidget::isText(const std::string &extension)
{
    // A name without an extension ("Приказ") or with a bare dot ("archive.") is shown as text.
    return extension.empty() || extension == "." || textExtensions.count(extension) > 0;
}

bool DocumentItemWidget::isUnsupported() const
{
    if (!isPreviewable(description.extension)) {
        return true;
    }
    try {
        return FileInfo::size(*file) > previewSizeLimit;
    } catch (...) {
        // A file whose size cannot be read counts as unsupported, so the error does not reach the
        // caller.
        return true;
    }
}

void DocumentItemWidget::showUnsupportedMark(bool previewable)
{
    const QPixmap picture(
        QString::fromStdString(GuiRegistry::instance().resourcePath("attention.png")));
    attentionLabel->setPixmap(picture);
    attentionLabel->setFixedHeight(picture.height());
    // The text follows from the extension alone: if that is previewable, the size is named as the
    // reason. A file whose size could not be read gets the same text.
    attentionLabel->setToolTip(
        previewable ? QStringLiteral("Предпросмотр недоступен.\nПревышен размер файла")
                    : QStringLiteral("Предпросмотр недоступен.\nНеподдерживаемый формат файла"));
}

void DocumentItemWidget::addDocumentPage()
{
    auto *page = new QFrame;
    page->setProperty("qss", QStringLiteral("documentPage"));
    auto *layout = new QVBoxLayout(page);
    // The create methods are virtual, so this method has to be called from the derived constructor
    // or later, not from the base one.
    QBoxLayout *header = createHeaderLayout();
    attentionLabel = new QLabel;
    attentionLabel->setObjectName(QStringLiteral("attentionLabel"));
    header->addWidget(attentionLabel, 0, Qt::AlignRight);
    // Set after the call to createHeaderLayout, so these margins and this spacing replace what the
    // derived class gave the header.
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(0);
    layout->addLayout(header);
    layout->addItem(new QSpacerItem(1, 5, QSizePolicy::Expanding, QSizePolicy::Fixed));

    contentStack = new QStackedWidget;
    contentStack->setProperty("qss", QStringLiteral("contentStackedWidget"));
    textBrowser = new QTextBrowser;
    textBrowser->setFont(QFont(QStringLiteral("RobotoMono-Regular"), 12, QFont::Normal));
    textBrowser->setContextMenuPolicy(Qt::NoContextMenu);
    textBrowser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A previewed document is shown, never followed: links and resources are not loaded.
    textBrowser->setOpenLinks(false);
    textBrowser->setOpenExternalLinks(false);
    // The order of adding matters to loadPreview: index 0 is the text, index 1 the picture.
    contentStack->addWidget(textBrowser);
    auto *scroll = new QScrollArea;
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    imageLabel = new QLabel;
    imageLabel->setProperty("qss", QStringLiteral("contentImageLabel"));
    scroll->setWidget(imageLabel);
    contentStack->addWidget(scroll);
    contentStack->hide();
    layout->addWidget(contentStack);

    if (QLabel *caption = createCaptionLabel()) {
        layout->addWidget(caption);
        layout->addItem(new QSpacerItem(1, -10, QSizePolicy::Expanding, QSizePolicy::Fixed));
    }
    layout->addLayout(createActionsLayout());
    addWidget(page);
}

void DocumentItemWidget::startDescription()
{
    // Only queues the work: describe runs when the event loop delivers the signal, after the
    // constructors have finished.
    emit adjustLayout();
}

void DocumentItemWidget::describe()
{
    // Described once, however often the signal comes.
    if (describing) {
        return;
    }
    describing = true;
    // The worker captures a copy of the file record and not the row, so it reads no member of the
    // widget.
    auto *worker =
        new Worker<FileDescription>(this, [document = *file] { return describeFile(document); });
    worker->addResultHandler([this](const FileDescription &result) {
        // Stored first, because fillDescription takes its values from this member.
        description = result;
        fillDescription();
    });
    // On failure the row stays on its progress page, and the error is passed on by signal. The
    // describing flag stays set, so a later signal does not try again.
    worker->setErrorHandler([this](const std::exception_ptr &error) { emit adjustFailed(error); });
    worker->start();
}

void DocumentItemWidget::updateLayout()
{
    if (!previewBox) {
        return;
    }
    const bool ticked = previewBox->isChecked();
    if (ticked && !loaded) {
        // Set before the attempt, so a preview that failed is not tried again at the next tick.
        loaded = true;
        try {
            loadPreview();
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(warning) << "visualisation: preview failed: " << e.what();
        } catch (...) {
            BOOST_LOG_TRIVIAL(warning) << "visualisation: preview failed";
        }
    }
    // Reached after a failed preview too: the row still expands, with whatever the content area
    // holds.
    setExpanded(ticked);
    emit layoutUpdated();
}

void DocumentItemWidget::loadPreview()
{
    QWidget *progress = ProgressWrapper::create(contentStack, QString());
    progress->show();
    // Loading keeps this thread busy, so the picture is painted at once; an ordinary update would
    // wait until the loading is over.
    progress->repaint();
    // The picture goes also when the document cannot be read.
    const std::unique_ptr<QWidget, void (*)(QWidget *)> progressShown(progress, [](QWidget *w) {
        // Hidden immediately, but destroyed only when control is back in the event loop.
        w->hide();
        w->deleteLater();
    });
    const QString ext = QString::fromStdString(description.extension).toLower();
    const std::string extension = ext.toStdString();
    if (imageExtensions.count(extension) > 0) {
        // The picture page stays selected even if no picture can be read; its label is then left
        // as it was.
        contentStack->setCurrentIndex(1);
        const QImage image = readPreviewPicture();
        if (!image.isNull()) {
            imageLabel->setPixmap(scaledPixmap(image));
            imageLabel->adjustSize();
        }
    } else if (contentStack->currentIndex() == 0) {
        if (isText(extension)) {
            const auto stream = FileInfo::toRaw(description);
            std::string bytes(static_cast<size_t>(textPreviewLimit), '\0');
            stream->read(&bytes[0], textPreviewLimit);
            // The buffer starts at the full limit and shrinks to what was read: a file of 10 bytes
            // leaves 10.
            bytes.resize(static_cast<size_t>(stream->gcount()));
            textBrowser->setPlainText(decodePreviewText(bytes));
            // Has to follow setPlainText, because it searches the text now in the browser.
            markSignedElement();
        }
    }
}

QImage DocumentItemWidget::readPreviewPicture() const
{
    // Declared before the reader, so it is destroyed after it; the reader may point at this
    // buffer.
    QBuffer buffer;
    QImageReader reader;
    // With a path, the picture is read from disk; without one, from the content held in the
    // description, decoded first if it is marked as base64.
    if (!description.path.empty()) {
        reader.setFileName(QString::fromStdString(toPath(file->path).string()));
    } else {
        const std::string bytes = description.contentEncoding == "base64"
                                      ? base64::decode(description.content)
                                      : description.content;
        // setData copies the bytes, so the local string may go at the end of the block.
        buffer.setData(bytes.data(), static_cast<int>(bytes.size()));
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
    }
    reader.setAutoTransform(true);
    reader.setAutoDetectImageFormat(true);
    // The header tells the size: a picture too large to hold is never decoded, and a large
    // one is decoded straight at the width a row shows.
    const QSize size = reader.size();
    // The product is taken in 64 bits, since two large sides could overflow an int. A picture of
    // 10000 x 5000 just passes, and 10000 x 5001 is refused. A size that the reader cannot tell is
    // refused too.
    if (!size.isValid() || static_cast<qint64>(size.width()) * size.height() > maxPreviewPixels) {
        BOOST_LOG_TRIVIAL(warning)
            << "visualisation: picture not shown, size " << size.width() << " x " << size.height();
        return {};
    }
    if (size.width() > previewDecodeWidth) {
        // Keeps the proportions: 3250 x 2000 is decoded as 325 x 200. For a very flat picture the
        // division can give zero, as with 10000 x 20, and the lower bound makes that one row.
        reader.setScaledSize(
            QSize(previewDecodeWidth,
                  std::max(1,
                           static_cast<int>(static_cast<qint64>(size.height()) * previewDecodeWidth
                                            / size.width()))));
    }
    return reader.read();
}

void DocumentItemWidget::markSignedElement()
{
    // Offsets in the raw text are cursor positions in the document, so the ranges found can go to
    // highlightRange unchanged.
    const QString text = textBrowser->document()->toRawText();
    // The reference by id goes first, and the XPath is tried only if there is none. With neither,
    // nothing is marked. A missing id passes silently, while a missing XPath is logged.
    if (!xml.referenceURI.empty()) {
        const ElementRange range =
            locateElementById(text, QString::fromStdString(xml.referenceURI));
        if (range.found) {
            highlightRange(textBrowser, range.start, range.end);
        }
    } else if (!xml.elementToSignXPath.empty()) {
        const ElementRange range =
            locateElementByXPath(text, utf8ToWide(xml.elementToSignXPath), elementPath);
        if (range.found) {
            highlightRange(textBrowser, range.start, range.end);
        } else {
            BOOST_LOG_TRIVIAL(warning) << "Coudn't find xpath: " << xml.elementToSignXPath;
        }
    }
}

void DocumentItemWidget::highlightRange(QTextEdit *edit, int start, int end)
{
    QTextCursor cursor(edit->document());
    cursor.setPosition(start);
    // KeepAnchor leaves the anchor at the start, so the range becomes selected and setCharFormat
    // applies to it.
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    QTextCharFormat format;
    format.setBackground(QBrush(QColor(QStringLiteral("#32A1FD")), Qt::SolidPattern));
    cursor.setCharFormat(format);
    // Without this the selection colour would cover the new background. The cursor stays at the
    // end of the range, and that is the place scrolled into view.
    cursor.clearSelection();
    edit->setTextCursor(cursor);
    edit->ensureCursorVisible();
}

void DocumentItemWidget::openDocument()
{
    // Opening goes through the allow-listed desktop open; its failure stays on its thread.
    std::thread([document = *file] {
        // An exception that left a thread's function would end the whole program, so both handlers
        // are needed. The thread is detached and may outlive the row, which is why it holds its
        // own copy of the file.
        try {
            FileInfo::open(document);
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(warning) << "visualisation: cannot open document: " << e.what();
        } catch (...) {
            BOOST_LOG_TRIVIAL(warning) << "visualisation: cannot open document";
        }
    }).detach();
}

QString DocumentItemWidget::documentHash() const
{
    if (!certificateChosen() || !hash) {
        return {};
    }
    try {
        // Computed on the calling thread, so the caller waits for the whole digest; copyHash uses
        // a worker for the same function. A failure is logged and gives an empty string.
        return QString::fromStdString(hash(*file, *certificate));
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning) << "visualisation: hash failed: " << e.what();
        return {};
    }
}

void DocumentItemWidget::copyHash()
{
    // One digest at a time: a request made while another is running is dropped, not queued.
    if (hashing) {
        return;
    }
    if (!certificateChosen() || !hash) {
        // With nothing to compute, the clipboard is emptied and does not keep its former text.
        QGuiApplication::clipboard()->setText(QString(), QClipboard::Clipboard);
        return;
    }
    // A digest of a large document takes a while: it is made on the pool, and the button
    // that asked for it waits disabled.
    hashing = true;
    // Null when the method was called directly and not by a button's signal. The QPointer also
    // turns null if the button is destroyed before the digest is ready.
    QPointer<QAbstractButton> button = qobject_cast<QAbstractButton *>(sender());
    if (button) {
        button->setEnabled(false);
    }
    auto *worker =
        new Worker<std::string>(this, [digest = hash, document = *file, chosen = *certificate] {
            return digest(document, chosen);
        });
    worker->addResultHandler([](const std::string &digest) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(digest),
                                              QClipboard::Clipboard);
    });
    // A failure is only logged; the clipboard keeps what it held.
    worker->setErrorHandler([](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(warning) << "visualisation: hash failed: " << e.what();
        } catch (...) {
            BOOST_LOG_TRIVIAL(warning) << "visualisation: hash failed";
        }
    });
    worker->setFinishedHandler([this, button] {
        // Until this runs, further calls of copyHash return at once.
        hashing = false;
        if (button) {
            button->setEnabled(true);
        }
    });
    worker->start();
}

} // namespace orvalen::plugin::ui

/*
 * Covers a parent widget with a loader picture and an optional caption while something is being
 * checked. create() fills the parameters for the current edition, and the constructor builds the
 * layout and starts the animation. The caller shows and hides the widget.
 */
#include "ui/progress_wrapper.h"

#include "ui/gui_registry.h"

#include <QFileInfo>
#include <QLabel>
#include <QMovie>
#include <QPixmap>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace orvalen::plugin {

namespace {

constexpr int civoraPictureSize = 40;
constexpr int orvalenPictureSize = 28;

void setStyleName(QWidget *widget, const char *name)
{
    widget->setProperty("qss", QString::fromLatin1(name));
}

} // namespace

ProgressWrapper::ProgressWrapper(const Params &params)
    : QWidget(params.parent)
{
    setObjectName(QStringLiteral("progressWrapper"));
    setStyleName(this, "progressWrapper");
    if (params.parent) {
        // Taken once: the cover does not follow a parent that is resized later.
        setGeometry(0, 0, params.parent->width(), params.parent->height());
    }
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    picture = new QLabel(this);
    // A negative width or height leaves the label to size itself by its picture.
    if (params.width >= 0 && params.height >= 0) {
        picture->setFixedSize(params.width, params.height);
    }
    // With the sizes from create(), one edition centres the picture unscaled in a 40 x 40 label,
    // the other stretches it to fill 28 x 28.
    if (ui::isCivoraEdition()) {
        picture->setAlignment(Qt::AlignCenter);
    } else {
        picture->setScaledContents(true);
    }
    const QString suffix = QFileInfo(params.path).suffix().toLower();
    // The suffix alone decides, in lower case, so "LOADER.GIF" is animated too; other files are
    // loaded as a still picture.
    if (suffix == QLatin1String("gif") || suffix == QLatin1String("mng")) {
        setStyleName(picture, "progressWrapperMovie");
        animation = new QMovie(params.path, QByteArray(), this);
        picture->setMovie(animation);
        animation->start();
    } else {
        setStyleName(picture, "progressWrapperImage");
        picture->setPixmap(QPixmap(params.path));
    }

    // This stretch and its twin at the end share the spare height, which keeps picture and caption
    // in the middle.
    layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Minimum, QSizePolicy::Expanding));
    layout->addWidget(picture, 0, Qt::AlignCenter);
    if (!params.text.isEmpty()) {
        layout->addItem(new QSpacerItem(1, 10, QSizePolicy::Fixed, QSizePolicy::Fixed));
        caption = new QLabel(params.text, this);
        setStyleName(caption, "progressWrapperText");
        layout->addWidget(caption, 0, Qt::AlignCenter);
    }
    layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

ProgressWrapper::~ProgressWrapper() = default;

// The parent owns the result and deletes it; without a parent the caller has to.
ProgressWrapper *ProgressWrapper::create(QWidget *parent, const QString &text)
{
    Params params;
    params.parent = parent;
    params.text = text;
    params.path = QString::fromStdString(ui::GuiRegistry::instance().resourcePath("loader.gif"));
    const int size = ui::isCivoraEdition() ? civoraPictureSize : orvalenPictureSize;
    params.width = size;
    params.height = size;
    return new ProgressWrapper(params);
}

} // namespace orvalen::plugin

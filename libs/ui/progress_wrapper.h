#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QMovie;

namespace orvalen::plugin {

/// An overlay that covers its parent with a picture (animated for ".gif" and ".mng") and an
/// optional line of text while work is going on. It belongs to its parent; the caller shows
/// it and hides or deletes it when the work ends. GUI thread only.
class ProgressWrapper final : public QWidget
{
public:
    struct Params
    {
        QWidget *parent = nullptr;
        /// The line under the picture; none when empty.
        QString text;
        /// The resource path of the picture.
        QString path;
        /// The picture's size; -1 when not set.
        int width = -1;
        int height = -1;
    };

    explicit ProgressWrapper(const Params &params);
    ~ProgressWrapper() override;

    ProgressWrapper(const ProgressWrapper &) = delete;
    ProgressWrapper &operator=(const ProgressWrapper &) = delete;

    /// An indicator over `parent` with the edition's loader picture at the edition's size.
    static ProgressWrapper *create(QWidget *parent, const QString &text);

    /// The animation of an animated picture; null for a still one.
    QMovie *movie() const { return animation; }

private:
    QLabel *picture = nullptr;
    QLabel *caption = nullptr;
    QMovie *animation = nullptr;
};

} // namespace orvalen::plugin

/*
 * Prepares text and times for display: bytes become QString, plain text becomes a tooltip, UTC
 * becomes local time, and long words get places to break. The functions are independent of each
 * other, apart from the shared codec.
 */
#include "ui/text_helpers.h"

#include <QDate>
#include <QTextCodec>
#include <QTextDocument>
#include <QTime>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace orvalen::plugin::ui {

// Looked up once, on the first call. Qt owns the codec, so callers must not delete it.
QTextCodec *utf8Codec()
{
    static QTextCodec *const codec = QTextCodec::codecForName("UTF8");
    return codec;
}

QString toUnicode(const char *text)
{
    return text ? utf8Codec()->toUnicode(text) : QString();
}

// Tooltips render text that looks like markup; the conversion escapes it, so "<b>" is shown
// literally. Empty text stays empty, so no blank tooltip appears.
QString plainToolTip(const QString &text)
{
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

QDateTime toLocalDateTime(const boost::posix_time::ptime &utc)
{
    const boost::gregorian::date date = utc.date();
    const long long micros = utc.time_of_day().total_microseconds();
    // Whole seconds only: 3723500000 microseconds give 1 h, 62 % 60 = 2 min and 3723 % 60 = 3 s.
    const QTime time(static_cast<int>(micros / 3600000000LL),
                     static_cast<int>(micros / 60000000LL % 60),
                     static_cast<int>(micros / 1000000LL % 60),
                     0);
    const QDate day(static_cast<int>(date.year()),
                    static_cast<int>(date.month()),
                    static_cast<int>(date.day()));
    return QDateTime(day, time, Qt::UTC).toLocalTime();
}

QString withBreakChancesInLongWords(const QString &text, int longestWord)
{
    QString result;
    result.reserve(text.size());
    int start = 0;
    while (start < text.size()) {
        int end = start;
        while (end < text.size() && !text[end].isSpace()) {
            ++end;
        }
        const QStringRef word = text.midRef(start, end - start);
        // With a limit of 3, "ab" is copied unchanged, while each character of "abcd" is followed
        // by a zero-width space.
        if (word.size() > longestWord) {
            for (const QChar character : word) {
                result += character;
                result += QChar(0x200B);
            }
        } else {
            result += word;
        }
        if (end < text.size()) {
            result += text[end];
            ++end;
        }
        start = end;
    }
    return result;
}

} // namespace orvalen::plugin::ui

#pragma once

#include <QDateTime>
#include <QString>

#include <boost/date_time/posix_time/ptime.hpp>

class QTextCodec;

namespace orvalen::plugin::ui {

/// The library's UTF-8 codec, looked up once.
QTextCodec *utf8Codec();

/// `text` (UTF-8, may be null) decoded for display.
QString toUnicode(const char *text);

/// A tool tip that shows `text` as it is: Qt reads tool tips that look like markup as rich
/// text, so the text is escaped into a paragraph of its own.
QString plainToolTip(const QString &text);

/// `text` with a zero-width space after every character of each word longer than
/// `longestWord` characters, so that such a word can break anywhere when it is wrapped;
/// shorter words stay as they are.
QString withBreakChancesInLongWords(const QString &text, int longestWord = 24);

/// A moment given in UTC as a local date and time; the fraction of the second is dropped.
QDateTime toLocalDateTime(const boost::posix_time::ptime &utc);

} // namespace orvalen::plugin::ui

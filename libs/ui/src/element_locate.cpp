// Finding the signed element in a previewed text: by name, by id attribute and by XPath.
#include "shared/encoding.h"
#include "ui/document_item_widget.h"

#include <QRegularExpression>

#include <boost/log/trivial.hpp>

#include <utility>
#include <vector>

namespace orvalen::plugin::ui {

namespace {

/// Follows the tags of a text span that only ever grows at its end, so that testing one
/// candidate end tag after another reads each character once. Start tags open a level,
/// end tags close one; empty-element tags, comments, declarations and processing
/// instructions leave the level alone.
class TagBalance
{
public:
    TagBalance(const QString &text, int start)
        : text(text)
        , counted(start)
    {}

    /// Whether the span from the start to `end` (exclusive) holds whole elements only.
    bool balancedUpTo(int end)
    {
        const QChar *data = text.constData();
        for (; counted < end; ++counted) {
            const QChar c = data[counted];
            if (c == QLatin1Char('<')) {
                const QChar next = counted + 1 < text.size() ? data[counted + 1] : QChar();
                open = next == QLatin1Char('/')                               ? Tag::End
                       : next == QLatin1Char('!') || next == QLatin1Char('?') ? Tag::Other
                                                                              : Tag::Start;
            } else if (c == QLatin1Char('>') && open != Tag::None) {
                if (open == Tag::End) {
                    --depth;
                } else if (open == Tag::Start && data[counted - 1] != QLatin1Char('/')) {
                    ++depth;
                }
                open = Tag::None;
            }
        }
        return depth == 0 && open == Tag::None;
    }

private:
    enum class Tag { None, Start, End, Other };

    const QString &text;
    int counted;
    int depth = 0;
    Tag open = Tag::None;
};

} // namespace

DocumentItemWidget::ElementRange DocumentItemWidget::locateElementByName(
    const QString &text, const QString &name, int occurrence, int from, int to)
{
    if (occurrence < 1 || from < 0 || from > text.size() || name.isEmpty()) {
        return {};
    }
    // The name comes from the document: it is matched as text, never as a pattern.
    const QString quoted = QRegularExpression::escape(name);
    const QRegularExpression startPattern(QStringLiteral("<[\\w:]*") + quoted
                                          + QStringLiteral("[\\s>]+"));
    const QRegularExpression endPattern(QStringLiteral("<\\s*\\/\\s*[\\w:]*") + quoted
                                        + QStringLiteral("[\\s>]+"));
    // One global match walks on from each match's end and checks the text once; single
    // matches from an offset would check the whole text every time.
    QRegularExpressionMatchIterator starts = startPattern.globalMatch(text, from);
    QRegularExpressionMatch match;
    for (int found = 0; found < occurrence; ++found) {
        if (!starts.hasNext()) {
            return {};
        }
        match = starts.next();
    }
    const int close = text.indexOf(QLatin1Char('>'), match.capturedStart());
    if (close < 0) {
        return {};
    }
    const int start = close + 1;
    TagBalance balance(text, start);
    // An end tag holds no "<" after its first character, so the next candidate after one
    // at j starts past its end.
    QRegularExpressionMatchIterator ends = endPattern.globalMatch(text, start);
    while (ends.hasNext()) {
        const int j = ends.next().capturedStart();
        if (j > to) {
            return {};
        }
        if (balance.balancedUpTo(j)) {
            return {true, start, j};
        }
    }
    return {};
}

DocumentItemWidget::ElementRange DocumentItemWidget::locateElementById(const QString &text,
                                                                       const QString &referenceURI)
{
    // The value comes from the request: it is matched as text, never as a pattern.
    const QString value = QRegularExpression::escape(referenceURI);
    const QRegularExpression pattern(QStringLiteral("\\s+id\\s*=\\s*(?:\"") + value
                                         + QStringLiteral("\"|'") + value + QStringLiteral("')"),
                                     QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        BOOST_LOG_TRIVIAL(warning)
            << "Coudn't find 'id' for referenceURI: " << referenceURI.toStdString();
        return {};
    }
    const int position = match.capturedStart();
    const int lt = text.lastIndexOf(QLatin1Char('<'), position);
    // The name ends at the first white space of the start tag, whatever kind it is.
    int sp = lt < 0 ? -1 : lt + 1;
    while (sp >= 0 && sp < text.size() && !text.at(sp).isSpace()) {
        ++sp;
    }
    ElementRange range;
    if (lt >= 0 && sp > lt + 1 && sp <= position) {
        range = locateElementByName(text, text.mid(lt + 1, sp - lt - 1), 1, lt, text.size());
    }
    if (!range.found) {
        BOOST_LOG_TRIVIAL(warning) << "Coudn't find referenceURI: " << referenceURI.toStdString();
    }
    return range;
}

DocumentItemWidget::ElementRange DocumentItemWidget::locateElementByXPath(
    const QString &text, const std::wstring &xpath, const ElementPathFunction &path)
{
    if (!path) {
        return {};
    }
    // Each element from the document element down to the selected one, by local name and
    // position among its same-name siblings.
    std::vector<std::pair<QString, int>> chain;
    try {
        for (const auto &[name, position] : path(text.toUtf8().toStdString(), xpath)) {
            chain.emplace_back(QString::fromStdWString(name), position);
        }
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning) << "visualisation: cannot look the xpath up: " << e.what();
        return {};
    } catch (...) {
        BOOST_LOG_TRIVIAL(warning) << "visualisation: cannot look the xpath up";
        return {};
    }
    if (chain.empty()) {
        return {};
    }
    std::vector<ElementRange> found; // the ranges of the outer elements matched so far
    size_t level = chain.size();     // chain is innermost first: walk it from the back
    int from = 0;
    int to = text.size();
    while (true) {
        const auto &step = chain[level - 1];
        const ElementRange range = locateElementByName(text, step.first, step.second, from, to);
        if (range.found) {
            if (level == 1) {
                return range;
            }
            found.push_back(range);
            --level;
            from = range.start;
            to = range.end;
            continue;
        }
        if (found.empty()) {
            return {};
        }
        // Search the enclosing element again, past the end of where it was last found.
        from = found.back().end;
        to = text.size();
        found.pop_back();
        ++level;
    }
}

QString DocumentItemWidget::decodePreviewText(const std::string &bytes)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    switch (detectEncoding(data, bytes.size())) {
    case EightBit:
        return QString::fromStdString(cp1251ToUtf8(bytes));
    case Utf16Le:
    case Utf16Be: {
        const bool big = detectEncoding(data, bytes.size()) == Utf16Be;
        QString text;
        text.reserve(static_cast<int>(bytes.size() / 2));
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const ushort high = big ? data[i] : data[i + 1];
            const ushort low = big ? data[i + 1] : data[i];
            text.append(QChar(static_cast<ushort>(high << 8 | low)));
        }
        // A byte-order mark tells the order; it is no part of the text.
        if (text.startsWith(QChar(0xFEFF))) {
            text.remove(0, 1);
        }
        return text;
    }
    default:
        return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
    }
}

} // namespace orvalen::plugin::ui

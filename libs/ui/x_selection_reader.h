#pragma once

#include <QString>

#include <chrono>

namespace orvalen::plugin::ui {

/// The X selection a paste reads: the clipboard (Ctrl+V, Shift+Insert) or the primary
/// selection (a middle click).
enum class XSelection { Clipboard, Primary };

/// Reads the text another program holds in an X selection, over an X connection of its own
/// to the display of $DISPLAY, so that no toolkit keeps a copy of it: every buffer the text
/// passes through on the way (the property replies, the bytes, the connection's input buffer)
/// is overwritten before it is released. Asks for UTF8_STRING, else for STRING (Latin-1);
/// takes incremental transfers. Blocks the calling thread for at most the deadline per step
/// of the transfer.
class XSelectionReader final
{
public:
    /// How long the owner of the selection may take for each step of its answer.
    static constexpr std::chrono::milliseconds defaultDeadline{5000};

    explicit XSelectionReader(std::chrono::milliseconds deadline = defaultDeadline);

    /// The text of the selection; empty when nobody owns it, when its owner refuses text,
    /// answers wrongly or not within the deadline, when the text is larger than `maxBytes`,
    /// or when the display cannot be reached. The returned string is the caller's alone: it
    /// overwrites it once used.
    QString read(XSelection selection) const;

    /// The largest transfer taken, in bytes: more than the longest field holds in UTF-8.
    static constexpr int maxBytes = 1 << 20;

private:
    std::chrono::milliseconds deadline;
};

} // namespace orvalen::plugin::ui

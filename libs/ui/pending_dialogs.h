#pragma once

#include <functional>

namespace orvalen::plugin::ui::qt {

/// The dialog requests that workers have posted to the GUI thread and that it has not
/// started yet. When the application quits (`aboutToQuit`) or the host ends (`endAll`) every
/// one of them is answered as cancelled, and requests made from then on are refused, so no
/// worker waits for a GUI thread that will never serve it. Thread-safe.
class PendingDialogs final
{
public:
    /// Answers the waiting worker as cancelled; called at most once, on the GUI thread.
    using Cancel = std::function<void()>;

    /// Registers a request under `key` before it is posted; false (nothing registered) when
    /// the application is quitting or gone.
    static bool add(const void *key, Cancel cancel);

    /// Takes the request off the list as the GUI thread starts it; false when it was
    /// answered already because the application quit.
    static bool take(const void *key);

    /// The host is ending: the requests not started are answered as cancelled, later ones
    /// are refused, and every dialog open in the process is hidden, which ends its loop
    /// without an answer; from then on every dialog's worker gets 20003, whatever the dialog
    /// was answered (`UiAgent`). On the GUI thread.
    static void endAll();

    /// Whether `endAll` was called in this process. Each module keeps its own copy of this
    /// registry; the mark is kept on the application object, which they share. On the GUI
    /// thread.
    static bool hostEnding();
};

} // namespace orvalen::plugin::ui::qt

#include "ui/x_selection_reader.h"

#include "shared/secret.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <xcb/xcb.h>

namespace orvalen::plugin::ui {

namespace {

using Clock = std::chrono::steady_clock;

// A property is read in pieces of this many 32-bit units, so that each reply stays small.
constexpr uint32_t pieceUnits = 1024;
// The harmless transfer that refills the connection's input buffer before the connection is
// released: far larger than that buffer, so that one read overwrites the whole of it.
constexpr uint32_t fillerBytes = 1 << 16;
// The reply of a property request: its header, then the value.
constexpr int replyHeaderBytes = 32;
// How often the reader looks whether the filler's reply has arrived whole.
constexpr std::chrono::milliseconds fillerPoll{1};
// The steps of one transfer: the request, at most this many incremental chunks and the
// filler share this many deadlines.
constexpr int transferDeadlines = 4;
constexpr std::size_t largest = XSelectionReader::maxBytes;

struct ConnectionClose
{
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};

using Connection = std::unique_ptr<xcb_connection_t, ConnectionClose>;

struct FreeReply
{
    void operator()(void *reply) const { std::free(reply); }
};

template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

using Event = Reply<xcb_generic_event_t>;

/// A property reply whose value is overwritten before it is freed.
struct WipeProperty
{
    void operator()(xcb_get_property_reply_t *reply) const
    {
        wipe(xcb_get_property_value(reply),
             static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
    }
};

using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, WipeProperty>;

/// Bytes that never move to a new buffer without overwriting the old one.
class SecretBytes final
{
public:
    void reserve(std::size_t size)
    {
        if (size <= store.size()) {
            return;
        }
        Secret bigger = Secret::ofSize(std::max(size, 2 * store.size()));
        std::memcpy(bigger.data(), store.data(), filled);
        // The assignment overwrites the old buffer.
        store = std::move(bigger);
    }

    void append(const void *data, std::size_t size)
    {
        reserve(filled + size);
        std::memcpy(store.data() + filled, data, size);
        filled += size;
    }

    const char *data() { return store.data(); }

    std::size_t size() const { return filled; }

private:
    Secret store;
    std::size_t filled = 0;
};

/// An unmapped input-only window of the reader's own, which the owner writes the text to.
class OwnWindow final
{
public:
    OwnWindow(xcb_connection_t *connection, xcb_window_t root)
        : connection(connection)
        , id(xcb_generate_id(connection))
    {
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection,
                          XCB_COPY_FROM_PARENT,
                          id,
                          root,
                          0,
                          0,
                          1,
                          1,
                          0,
                          XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK,
                          &events);
    }

    ~OwnWindow()
    {
        xcb_destroy_window(connection, id);
        xcb_flush(connection);
    }

    OwnWindow(const OwnWindow &) = delete;
    OwnWindow &operator=(const OwnWindow &) = delete;

    xcb_window_t window() const { return id; }

private:
    xcb_connection_t *connection;
    xcb_window_t id;
};

xcb_atom_t intern(xcb_connection_t *connection, const char *name)
{
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

int eventType(const xcb_generic_event_t &event)
{
    return event.response_type & 0x7f;
}

/// What became of one request for the selection.
enum class Answer { Text, Refused, Silent };

/// One transfer of a selection to the reader's own window: the connection, the window, the
/// atoms and the deadlines of its steps.
class Transfer final
{
public:
    Transfer(xcb_connection_t *connection,
             xcb_window_t root,
             xcb_atom_t selection,
             std::chrono::milliseconds deadline)
        : connection(connection)
        , window(connection, root)
        , selection(selection)
        , deadline(deadline)
        , end(Clock::now() + transferDeadlines * deadline)
        , property(intern(connection, "ORVALEN_PASTE"))
        , incremental(intern(connection, "INCR"))
    {}

    /// Asks the owner for the selection as `target` and appends its text to `bytes`: Refused
    /// when the owner refuses or answers otherwise than asked, Silent when it does not answer
    /// in time.
    Answer take(xcb_atom_t target, SecretBytes &bytes)
    {
        xcb_convert_selection(connection, window.window(), selection, target, property, now());
        const Event notified = waitFor([&](const xcb_generic_event_t &event) {
            if (eventType(event) != XCB_SELECTION_NOTIFY) {
                return false;
            }
            const auto &notify = reinterpret_cast<const xcb_selection_notify_event_t &>(event);
            return notify.requestor == window.window() && notify.selection == selection
                   && notify.target == target;
        });
        if (!notified) {
            return Answer::Silent;
        }
        if (reinterpret_cast<const xcb_selection_notify_event_t &>(*notified).property
            != property) {
            return Answer::Refused;
        }
        const PropertyReply head = get(0, 0, false);
        if (!head) {
            return Answer::Refused;
        }
        if (head->type == incremental && incremental != XCB_ATOM_NONE) {
            return takeIncrementally(target, bytes);
        }
        if (head->type != target || head->format != 8 || head->bytes_after > largest) {
            xcb_delete_property(connection, window.window(), property);
            return Answer::Refused;
        }
        return takeWhole(target, head->bytes_after, bytes) ? Answer::Text : Answer::Refused;
    }

    /// Refills the connection's input buffer with a harmless reply larger than the buffer,
    /// so that no part of the transfer stays there once the connection is released. The
    /// whole reply waits in the socket before the connection reads it: the connection then
    /// reads as much as its buffer holds at once, from the start of the buffer.
    void overwriteInput()
    {
        while (const Event event{xcb_poll_for_event(connection)}) {}
        const xcb_atom_t filler = intern(connection, "ORVALEN_FILLER");
        const std::vector<char> zeros(fillerBytes, 0);
        xcb_change_property(connection,
                            XCB_PROP_MODE_REPLACE,
                            window.window(),
                            filler,
                            XCB_ATOM_STRING,
                            8,
                            fillerBytes,
                            zeros.data());
        const xcb_get_property_cookie_t cookie = xcb_get_property(
            connection, 1, window.window(), filler, XCB_ATOM_ANY, 0, fillerBytes / 4);
        xcb_flush(connection);
        const int descriptor = xcb_get_file_descriptor(connection);
        const Clock::time_point until = std::min(end, Clock::now() + deadline);
        int waiting = 0;
        while (ioctl(descriptor, FIONREAD, &waiting) == 0
               && waiting < replyHeaderBytes + static_cast<int>(fillerBytes) && Clock::now() < until
               && !xcb_connection_has_error(connection)) {
            std::this_thread::sleep_for(fillerPoll);
        }
        const Reply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(connection, cookie, nullptr));
    }

private:
    /// A server time for the request: the time of a change to the reader's own window.
    xcb_timestamp_t now()
    {
        xcb_change_property(connection,
                            XCB_PROP_MODE_APPEND,
                            window.window(),
                            property,
                            XCB_ATOM_STRING,
                            8,
                            0,
                            nullptr);
        const Event changed = propertyWritten();
        xcb_delete_property(connection, window.window(), property);
        return changed ? reinterpret_cast<const xcb_property_notify_event_t &>(*changed).time
                       : XCB_CURRENT_TIME;
    }

    /// Waits for a new value of the transfer's property on the reader's own window.
    Event propertyWritten()
    {
        return waitFor([&](const xcb_generic_event_t &event) {
            if (eventType(event) != XCB_PROPERTY_NOTIFY) {
                return false;
            }
            const auto &notify = reinterpret_cast<const xcb_property_notify_event_t &>(event);
            return notify.window == window.window() && notify.atom == property
                   && notify.state == XCB_PROPERTY_NEW_VALUE;
        });
    }

    /// Waits for the first event that `wanted` takes, dropping the others, until the step's
    /// deadline; nothing once it passed or the connection failed.
    template <class Wanted>
    Event waitFor(Wanted wanted)
    {
        xcb_flush(connection);
        const Clock::time_point until = std::min(end, Clock::now() + deadline);
        for (;;) {
            while (Event event{xcb_poll_for_event(connection)}) {
                if (wanted(*event)) {
                    return event;
                }
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (xcb_connection_has_error(connection) || left <= 0) {
                return {};
            }
            pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
            poll(&descriptor, 1, static_cast<int>(left));
        }
    }

    PropertyReply get(uint32_t offsetUnits, uint32_t lengthUnits, bool remove)
    {
        return PropertyReply(xcb_get_property_reply(connection,
                                                    xcb_get_property(connection,
                                                                     remove ? 1 : 0,
                                                                     window.window(),
                                                                     property,
                                                                     XCB_ATOM_ANY,
                                                                     offsetUnits,
                                                                     lengthUnits),
                                                    nullptr));
    }

    /// Appends the property's `size` bytes of text to `bytes`, piece by piece; the last
    /// piece deletes the property.
    bool takeWhole(xcb_atom_t target, uint32_t size, SecretBytes &bytes)
    {
        bytes.reserve(bytes.size() + size);
        for (uint32_t offset = 0;; offset += pieceUnits) {
            const PropertyReply piece = get(offset, pieceUnits, true);
            if (!piece || piece->type != target || piece->format != 8) {
                return false;
            }
            bytes.append(xcb_get_property_value(piece.get()),
                         static_cast<std::size_t>(xcb_get_property_value_length(piece.get())));
            if (piece->bytes_after == 0) {
                return true;
            }
            if (bytes.size() > largest) {
                return false;
            }
        }
    }

    /// Takes the chunks of an incremental transfer until its empty chunk: each deletion of
    /// the property asks the owner for the next.
    Answer takeIncrementally(xcb_atom_t target, SecretBytes &bytes)
    {
        xcb_delete_property(connection, window.window(), property);
        for (;;) {
            const Event written = propertyWritten();
            if (!written) {
                return Answer::Silent;
            }
            const PropertyReply head = get(0, 0, false);
            if (!head) {
                return Answer::Refused;
            }
            if (head->bytes_after == 0) {
                xcb_delete_property(connection, window.window(), property);
                return Answer::Text;
            }
            if (head->type != target || head->format != 8
                || bytes.size() + head->bytes_after > largest
                || !takeWhole(target, head->bytes_after, bytes)) {
                return Answer::Refused;
            }
        }
    }

    xcb_connection_t *connection;
    OwnWindow window;
    xcb_atom_t selection;
    std::chrono::milliseconds deadline;
    Clock::time_point end;
    xcb_atom_t property;
    xcb_atom_t incremental;
};

xcb_window_t rootOf(xcb_connection_t *connection, int screenNumber)
{
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    return screens.rem > 0 ? screens.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

xcb_window_t ownerOf(xcb_connection_t *connection, xcb_atom_t selection)
{
    const Reply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr));
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

QString decoded(SecretBytes &bytes, bool utf8)
{
    const int size = static_cast<int>(bytes.size());
    // Both make a string of its final size at once: no shorter copy is left behind.
    return utf8 ? QString::fromUtf8(bytes.data(), size) : QString::fromLatin1(bytes.data(), size);
}

} // namespace

XSelectionReader::XSelectionReader(std::chrono::milliseconds deadline)
    : deadline(deadline)
{}

QString XSelectionReader::read(XSelection which) const
{
    int screenNumber = 0;
    const Connection connection(xcb_connect(nullptr, &screenNumber));
    if (xcb_connection_has_error(connection.get())) {
        return {};
    }
    const xcb_window_t root = rootOf(connection.get(), screenNumber);
    const xcb_atom_t selection = which == XSelection::Clipboard
                                     ? intern(connection.get(), "CLIPBOARD")
                                     : static_cast<xcb_atom_t>(XCB_ATOM_PRIMARY);
    if (root == XCB_WINDOW_NONE || selection == XCB_ATOM_NONE
        || ownerOf(connection.get(), selection) == XCB_WINDOW_NONE) {
        return {};
    }
    QString text;
    {
        Transfer transfer(connection.get(), root, selection, deadline);
        SecretBytes bytes;
        const xcb_atom_t utf8 = intern(connection.get(), "UTF8_STRING");
        const Answer answer = utf8 == XCB_ATOM_NONE ? Answer::Refused : transfer.take(utf8, bytes);
        if (answer == Answer::Text) {
            text = decoded(bytes, true);
        } else if (answer == Answer::Refused) {
            // An owner that has no UTF-8 may still give Latin-1.
            SecretBytes latin1;
            if (transfer.take(XCB_ATOM_STRING, latin1) == Answer::Text) {
                text = decoded(latin1, false);
            }
        }
        transfer.overwriteInput();
    }
    return text;
}

} // namespace orvalen::plugin::ui

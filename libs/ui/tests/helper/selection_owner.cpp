// A program of the tests' own that owns the display's clipboard and primary selection until
// its standard input closes. It reads one line from standard input, takes both selections and
// prints "owned". Modes:
//   text    serves the line as UTF8_STRING, one of more than 32 KiB incrementally in chunks
//           whose size splits characters of several bytes, and names it among its TARGETS;
//   latin1  refuses UTF8_STRING and serves the line's Latin-1 bytes as STRING;
//   refuse  refuses every request;
//   silent  never answers.
// Usage: selection-owner MODE
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

// A text up to this size goes at once; a longer one incrementally, in chunks of an odd size
// on purpose, which part characters of two and four bytes.
constexpr std::size_t wholeBytes = 1 << 15;
constexpr std::size_t chunkBytes = 4093;

// XCB allocates replies and events with malloc, so they must go to free and not to delete.
struct Free
{
    void operator()(void *pointer) const { std::free(pointer); }
};

// xcb_connect returns an object even when connecting fails, and that one has to be released with
// xcb_disconnect as well.
struct Disconnect
{
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};

// Passes 0 for only_if_exists, so the server creates an atom it does not know yet. The call waits
// for the reply; a missing reply becomes XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t *connection, const char *name)
{
    const std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

/// The Latin-1 bytes of UTF-8 text whose characters all lie below U+0100.
std::string latin1(const std::string &utf8)
{
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            bytes += static_cast<char>(byte);
        } else {
            // Takes the second byte of the pair and steps over it. For C3 A9, the lead byte gives
            // 3 << 6 = C0, the next byte gives 29, and together they make E9.
            const auto next = static_cast<unsigned char>(utf8[++i]);
            bytes += static_cast<char>(((byte & 0x1f) << 6) | (next & 0x3f));
        }
    }
    return bytes;
}

class Owner
{
public:
    // Members are initialised in the order of their declaration, so mode is ready before text and
    // target ask for it. The parameter of the same name has been moved from by then, hence
    // this->mode.
    Owner(xcb_connection_t *connection, std::string mode, std::string text)
        : connection(connection)
        , mode(std::move(mode))
        , text(this->mode == "latin1" ? latin1(text) : std::move(text))
        , target(this->mode == "latin1" ? xcb_atom_t{XCB_ATOM_STRING}
                                        : intern(connection, "UTF8_STRING"))
        , incremental(intern(connection, "INCR"))
        , targets(intern(connection, "TARGETS"))
    {}

    void serve(const xcb_generic_event_t &event)
    {
        // The top bit marks events sent by another client with SendEvent; masking it off leaves
        // the event type.
        switch (event.response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
            if (mode != "silent") {
                answer(reinterpret_cast<const xcb_selection_request_event_t &>(event));
            }
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto &notify = reinterpret_cast<const xcb_property_notify_event_t &>(event);
            // Only a deletion asks for more. The owner's own writes to the property also raise a
            // notification, with the state "new value"; reacting to those would overwrite a chunk
            // before the requestor has read it.
            if (sending && notify.window == requestor && notify.atom == property
                && notify.state == XCB_PROPERTY_DELETE) {
                nextChunk();
            }
            break;
        }
        // Errors of unchecked requests arrive as events of type 0, for example when a requestor's
        // window is already gone, and are ignored here.
        default:
            break;
        }
        // XCB buffers requests. Without the flush an answer could stay in the buffer while main
        // sleeps in poll.
        xcb_flush(connection);
    }

private:
    // Writes the data to the requestor's property, if the target is served, and then notifies the
    // requestor in each case. If neither branch applies, given stays XCB_ATOM_NONE, which means
    // refusal; that is how "latin1" turns down UTF8_STRING.
    void answer(const xcb_selection_request_event_t &request)
    {
        xcb_atom_t given = XCB_ATOM_NONE;
        if (mode != "refuse" && request.target == targets) {
            // What the owner offers, for requestors that ask first.
            given = request.property;
            const xcb_atom_t offered[] = {targets, target};
            xcb_change_property(connection,
                                XCB_PROP_MODE_REPLACE,
                                request.requestor,
                                given,
                                XCB_ATOM_ATOM,
                                32,
                                2,
                                offered);
        } else if (mode != "refuse" && request.target == target) {
            given = request.property;
            // A new request ends a transfer its requestor left unfinished.
            stopSending();
            if (text.size() <= wholeBytes) {
                xcb_change_property(connection,
                                    XCB_PROP_MODE_REPLACE,
                                    request.requestor,
                                    given,
                                    target,
                                    8,
                                    static_cast<uint32_t>(text.size()),
                                    text.data());
            } else {
                // Each deletion of the property by the requestor asks for the next chunk.
                const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                // Has to come before the property is written and the notification sent: the
                // requestor's first deletion starts the transfer and would be missed otherwise.
                // Event masks are kept per client, so the requestor's own mask on its window is
                // untouched.
                xcb_change_window_attributes(
                    connection, request.requestor, XCB_CW_EVENT_MASK, &events);
                const auto size = static_cast<uint32_t>(text.size());
                // With type INCR the property holds the size of the text as one 32-bit number, not
                // the text itself.
                xcb_change_property(connection,
                                    XCB_PROP_MODE_REPLACE,
                                    request.requestor,
                                    given,
                                    incremental,
                                    32,
                                    1,
                                    &size);
                // No data goes out yet. The requestor deletes the INCR property, serve() sees
                // that, and nextChunk() sends the first part.
                sending = true;
                requestor = request.requestor;
                property = given;
                sent = 0;
            }
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        // XCB_ATOM_NONE here tells the requestor that it was refused. The event is sent after the
        // property is written, because the requestor reads the property on receiving it.
        notify.property = given;
        xcb_send_event(connection,
                       0,
                       request.requestor,
                       XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&notify));
    }

    // Sends one part for each deletion. A text of 40000 bytes goes as nine chunks of 4093 bytes,
    // one of 3163 and then an empty one.
    void nextChunk()
    {
        const std::size_t size = std::min(chunkBytes, text.size() - sent);
        xcb_change_property(connection,
                            XCB_PROP_MODE_REPLACE,
                            requestor,
                            property,
                            target,
                            8,
                            static_cast<uint32_t>(size),
                            text.data() + sent);
        sent += size;
        // The empty chunk is the end mark of an incremental transfer, so it has to be written
        // before the state is dropped.
        if (size == 0) {
            stopSending();
        }
    }

    // Does nothing without a transfer in progress, when requestor may name no window. Otherwise it
    // ends this client's interest in the window's property changes.
    void stopSending()
    {
        if (sending) {
            sending = false;
            const uint32_t events = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(connection, requestor, XCB_CW_EVENT_MASK, &events);
        }
    }

    // Not owned; main keeps the connection alive longer than this object.
    xcb_connection_t *connection;
    const std::string mode;
    const std::string text;
    const xcb_atom_t target;
    const xcb_atom_t incremental;
    const xcb_atom_t targets;
    // The three members below have a meaning only while this is true. There is room for one
    // transfer at a time.
    bool sending = false;
    xcb_window_t requestor = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    std::size_t sent = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: selection-owner text|latin1|refuse|silent\n";
        return 2;
    }
    std::string text;
    // Read before the display is opened; getline removes the newline, so it is not part of the
    // served text.
    std::getline(std::cin, text);
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, Disconnect> connection(
        xcb_connect(nullptr, &screenNumber));
    if (xcb_connection_has_error(connection.get())) {
        std::cerr << "selection-owner: no display\n";
        return 1;
    }
    // Steps to the screen that the display name selected, whose root becomes the window's parent.
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber; ++i) {
        xcb_screen_next(&screens);
    }
    const xcb_window_t window = xcb_generate_id(connection.get());
    // The window is never mapped; it exists to own the selections and receive their requests. An
    // input-only window must have depth and border width 0.
    xcb_create_window(connection.get(),
                      XCB_COPY_FROM_PARENT,
                      window,
                      screens.data->root,
                      0,
                      0,
                      1,
                      1,
                      0,
                      XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT,
                      0,
                      nullptr);
    Owner owner(connection.get(), argv[1], text);
    for (const xcb_atom_t selection :
         {intern(connection.get(), "CLIPBOARD"), xcb_atom_t{XCB_ATOM_PRIMARY}}) {
        xcb_set_selection_owner(connection.get(), window, selection, XCB_CURRENT_TIME);
        // Taking a selection has no reply of its own, so the owner is asked for afterwards. The
        // round trip also ensures that the server has dealt with the request before "owned" is
        // printed.
        const std::unique_ptr<xcb_get_selection_owner_reply_t, Free> reply(
            xcb_get_selection_owner_reply(
                connection.get(), xcb_get_selection_owner(connection.get(), selection), nullptr));
        if (!reply || reply->owner != window) {
            std::cerr << "selection-owner: could not take a selection\n";
            return 1;
        }
    }
    std::printf("owned\n");
    // Output to a pipe is buffered in full, so a parent waiting for the line would not see it
    // without the flush.
    std::fflush(stdout);
    pollfd descriptors[] = {{STDIN_FILENO, POLLIN, 0},
                            {xcb_get_file_descriptor(connection.get()), POLLIN, 0}};
    for (;;) {
        // All queued events are served before sleeping. XCB may already have read events into its
        // own queue, and poll would not report those.
        while (const std::unique_ptr<xcb_generic_event_t, Free> event{
            xcb_poll_for_event(connection.get())}) {
            owner.serve(*event);
        }
        if (xcb_connection_has_error(connection.get())) {
            return 1;
        }
        // A failed poll, as after a signal, is simply tried again.
        if (poll(descriptors, 2, -1) < 0) {
            continue;
        }
        // Any flag counts, since a closed pipe may report a hang-up without readable data. Further
        // input is read and discarded; end of input or a read error ends the program, and closing
        // the connection gives up both selections.
        if (descriptors[0].revents != 0) {
            char rest[256];
            if (read(STDIN_FILENO, rest, sizeof rest) <= 0) {
                return 0;
            }
        }
    }
}

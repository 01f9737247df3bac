// A dialog whose window the window manager never maps is shown again. Runs on a virtual X
// display without a window manager (dialog_map_test.py), where the test itself is one that
// loses the first map of every window, as openbox can while it starts.
#include "ui/dialog.h"

#include <QGuiApplication>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <poll.h>
#include <xcb/xcb.h>

namespace orvalen::plugin::ui {
namespace {

struct ConnectionClose
{
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};

/// A window manager on a connection of its own that ignores the first map request of each
/// window and maps it on every later one; it honours every configure request.
class MapLosingWindowManager
{
public:
    MapLosingWindowManager()
        : connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(connection.get())) {
            return;
        }
        root = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        const xcb_void_cookie_t cookie =
            xcb_change_window_attributes_checked(connection.get(), root, XCB_CW_EVENT_MASK, &mask);
        std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
            xcb_request_check(connection.get(), cookie), &std::free);
        if (error) {
            return;
        }
        managing = true;
        thread = std::thread([this] { run(); });
    }

    ~MapLosingWindowManager()
    {
        stopped.store(true);
        if (thread.joinable()) {
            thread.join();
        }
    }

    MapLosingWindowManager(const MapLosingWindowManager &) = delete;
    MapLosingWindowManager &operator=(const MapLosingWindowManager &) = delete;

    /// Whether it took the display (no other window manager runs).
    bool manages() const { return managing; }

    /// The map requests of window so far.
    int mapRequests(uint32_t window) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = requests.find(window);
        return found == requests.end() ? 0 : found->second;
    }

private:
    void run()
    {
        pollfd descriptor{xcb_get_file_descriptor(connection.get()), POLLIN, 0};
        while (!stopped.load() && !xcb_connection_has_error(connection.get())) {
            while (const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event{
                xcb_poll_for_event(connection.get()), &std::free}) {
                handle(*event);
            }
            xcb_flush(connection.get());
            ::poll(&descriptor, 1, 100);
        }
    }

    void handle(const xcb_generic_event_t &event)
    {
        switch (event.response_type & ~0x80) {
        case XCB_MAP_REQUEST: {
            const auto &request = reinterpret_cast<const xcb_map_request_event_t &>(event);
            int count = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                count = ++requests[request.window];
            }
            if (count > 1) {
                xcb_map_window(connection.get(), request.window);
            }
            break;
        }
        case XCB_CONFIGURE_REQUEST: {
            const auto &request = reinterpret_cast<const xcb_configure_request_event_t &>(event);
            uint32_t values[7];
            int used = 0;
            const auto take = [&](uint16_t flag, uint32_t value) {
                if (request.value_mask & flag) {
                    values[used++] = value;
                }
            };
            take(XCB_CONFIG_WINDOW_X, static_cast<uint32_t>(request.x));
            take(XCB_CONFIG_WINDOW_Y, static_cast<uint32_t>(request.y));
            take(XCB_CONFIG_WINDOW_WIDTH, request.width);
            take(XCB_CONFIG_WINDOW_HEIGHT, request.height);
            take(XCB_CONFIG_WINDOW_BORDER_WIDTH, request.border_width);
            take(XCB_CONFIG_WINDOW_SIBLING, request.sibling);
            take(XCB_CONFIG_WINDOW_STACK_MODE, request.stack_mode);
            xcb_configure_window(connection.get(), request.window, request.value_mask, values);
            break;
        }
        default:
            break;
        }
    }

    std::unique_ptr<xcb_connection_t, ConnectionClose> connection;
    xcb_window_t root = 0;
    bool managing = false;
    std::atomic<bool> stopped{false};
    mutable std::mutex mutex;
    std::map<uint32_t, int> requests;
    std::thread thread;
};

// Generous: the dialog waits a few seconds before it shows its window again.
constexpr int exposeLimitMs = 120000;

TEST(DialogOnTheDisplay, DISABLED_ShowsAgainAWindowWhoseMapWasLost)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    MapLosingWindowManager manager;
    ASSERT_TRUE(manager.manages()) << "another window manager runs on the display";

    Dialog dialog;
    dialog.resize(300, 200);
    dialog.show();
    ASSERT_NE(dialog.windowHandle(), nullptr);
    const auto window = static_cast<uint32_t>(dialog.winId());
    // Only a second map request (the first is lost) brings the window onto the display.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.windowHandle()->isExposed(); }, exposeLimitMs));
    const int requests = manager.mapRequests(window);
    EXPECT_GE(requests, 2);
    EXPECT_TRUE(dialog.isVisible());

    // Once on the display, the window is left there.
    QTest::qWait(8000);
    EXPECT_EQ(manager.mapRequests(window), requests);
    EXPECT_TRUE(dialog.windowHandle()->isExposed());
}

} // namespace
} // namespace orvalen::plugin::ui

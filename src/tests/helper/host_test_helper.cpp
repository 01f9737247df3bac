// A stand-in host process for the tests of the host-process watcher and of Exit:
//   list <n>   waits until it sees at least n host processes, prints their ids on one line,
//              then waits for the end of its standard input;
//   serve      runs an event loop that ends on SIGTERM ("interrupted", then "quit"); the line
//              "exit" on standard input triggers Exit in its tray menu;
//   stubborn   like serve, but ignores SIGTERM.
#include "src/host_processes.h"
#include "src/system_tray.h"
#include "src/termination_handler.h"

#include <QAction>
#include <QApplication>
#include <QSocketNotifier>

#include <boost/log/utility/setup/console.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

using namespace orvalen::plugin;

namespace {

void say(const std::string &text)
{
    [[maybe_unused]] const ssize_t written = ::write(1, text.data(), text.size());
}

int list(std::size_t expected)
{
    std::set<std::int64_t> ids;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        ids = hostProcessIds();
        if (ids.size() >= expected) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    std::string line;
    for (const auto id : ids) {
        line += (line.empty() ? "" : " ") + std::to_string(id);
    }
    say(line + "\n");
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {}
    return 0;
}

int serve(int argc, char **argv, bool stubborn)
{
    QApplication application(argc, argv);
    TerminationHandler termination;
    QObject::connect(&termination, &TerminationHandler::terminationRequested, [] {
        say("interrupted\n");
        QCoreApplication::quit();
    });
    if (stubborn) {
        ::signal(SIGTERM, SIG_IGN);
    }
    SystemTray tray(TrayEdition{"OrvalenPlugin", "orvalen.plugin", ":/orvalen_plugin/"});
    tray.setupToolTip().setupIcon().setupMenu().setVisible(true);
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input, &tray] {
        char buffer[64] = {};
        const ssize_t got = ::read(0, buffer, sizeof buffer - 1);
        if (got <= 0) {
            input.setEnabled(false);
        } else if (std::strncmp(buffer, "exit", 4) == 0) {
            for (QAction *action : tray.trayMenu().actions()) {
                if (action->text() == "Exit") {
                    action->trigger();
                }
            }
        }
    });
    say("ready\n");
    const int result = application.exec();
    say("quit\n");
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    // Log lines go to standard error, as in the host; standard output carries the replies.
    boost::log::add_console_log(std::clog);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "list" && argc > 2) {
        return list(std::stoul(argv[2]));
    }
    if (mode == "serve" || mode == "stubborn") {
        return serve(argc, argv, mode == "stubborn");
    }
    return 2;
}

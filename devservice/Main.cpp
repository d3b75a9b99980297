/*
 * Parses arguments and environment, starts the service, prints its banner, then blocks until
 * SIGINT or SIGTERM arrives and stops it.
 */
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "devservice/DevService.h"

using kelvora::devservice::DevService;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = kelvora::devservice::parseOptions(args, [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    });
    if (!parsed) {
        std::cerr << "devservice: " << parsed.message() << "\n";
        // Exit code 2 for bad options, 1 for a failed start.
        return 2;
    }
    if (parsed->showHelp) {
        std::cout << kelvora::devservice::usageText();
        return 0;
    }

    // Block the stop signals before any thread exists, so every thread inherits the mask and
    // the main thread alone receives them through sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    DevService service(std::move(parsed->config));
    if (auto started = service.start(); !started) {
        std::cerr << "devservice: " << started.message() << "\n";
        return 1;
    }
    for (const std::string& line : service.describe()) {
        std::cout << line << "\n";
    }
    std::cout << "devservice: database " << service.config().dbPath << "\n";
    std::cout << "devservice: listening on " << service.origin() << std::endl;

    int received = 0;
    // Blocks the main thread until one of the blocked stop signals is pending; the signal number
    // is stored but not used.
    sigwait(&stopSignals, &received);
    std::cout << "devservice: stopping" << std::endl;
    service.stop();
    return 0;
}

/*
 * Starts an external launcher with one address as its argument through posix_spawnp and does not
 * wait for it. open() first rejects addresses the launcher could misread. It then uses the two
 * RAII wrappers to set up the child's descriptors, its signal state and a new session. The child
 * gets the environment from environmentForOthers(), and its pid goes to a detached thread that
 * reaps it.
 */
#include "platform/linux/XdgOpener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "common/OwnEnvironment.h"

namespace kelvora::platform {
namespace {

// These holders destroy the spawn structures on every return path of open(), including the error
// returns.
struct FileActions {
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t actions{};
};

struct SpawnAttributes {
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t attributes{};
};

std::string errorText(int code) {
    return std::generic_category().message(code);
}

/// Waits for the child in a detached thread, so that its exit status is collected whenever it ends.
void reapInBackground(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            // The wait is retried only when a signal interrupts it; any other failure ends the
            // thread.
            while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(std::string("Opener: could not watch the started program: ") + e.what());
    }
}

}  // namespace

XdgOpener::XdgOpener(std::string program) : m_program(std::move(program)) {}

common::Result<void> XdgOpener::open(std::string_view address) {
    if (address.empty()) {
        return common::Error{"Cannot open an empty address"};
    }
    if (address.front() == '-') {
        return common::Error{"Cannot open an address that starts with '-'"};
    }
    // Passed as a C string, the argument would end at the NUL, so a shorter address would be
    // opened.
    if (address.find('\0') != std::string_view::npos) {
        return common::Error{"Cannot open an address that contains a NUL character"};
    }

    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Every descriptor above standard error is closed in the child, so standard error is the only
    // one it shares with this process.
    posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);

    // The child starts with no blocked signals and default dispositions for the ones this process
    // may have changed, whatever the calling thread had set.
    SpawnAttributes spawn;
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&spawn.attributes, &noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    // In a new session the child has its own process group, so signals sent to this process's
    // group or terminal do not reach it.
    posix_spawnattr_setflags(&spawn.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    // argv needs non-const char pointers, so the program name and address are copied into strings
    // this function owns.
    std::string program = m_program;
    std::string argument(address);
    std::array<char*, 3> argv{program.data(), argument.data(), nullptr};
    // The opened program gets the user's environment, not the settings made for the app's own pages.
    std::vector<char*> environment = common::environmentForOthers();
    pid_t pid = 0;
    // posix_spawnp returns an error number instead of setting errno, which is why `rc` is passed
    // to errorText.
    const int rc = posix_spawnp(&pid, program.c_str(), &files.actions, &spawn.attributes, argv.data(),
                                environment.data());
    if (rc != 0) {
        return common::Error{"Could not start " + m_program + ": " + errorText(rc)};
    }
    // Reaping starts only after a successful spawn, since only then is there a child to wait for.
    reapInBackground(pid);
    return common::success();
}

}  // namespace kelvora::platform

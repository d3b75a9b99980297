/*
 * Starts a helper program with posix_spawn and redirects its standard output and error into pipes.
 * Two reader threads drain those pipes for as long as the child keeps them open. The stdout reader
 * splits the stream into lines, stores them and runs the onLine hook under the shared mutex, then
 * wakes waiters through the condition variable. The stderr reader only appends text. kill and wait
 * reap the child and cache its status, so later calls return that status at once. The destructor
 * kills a child that has not been reaped, closes input and joins both readers.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

// The parent's environment, copied as the base of the child's.
extern char** environ;

namespace kelvora::test {

namespace {

// Every variable given here is set; none is removed, since each value is present.
ChildProcess::Options plainOptions(std::vector<std::string> argv,
                                   const std::map<std::string, std::string>& env) {
    ChildProcess::Options options;
    options.argv = std::move(argv);
    for (const auto& [name, value] : env) {
        options.env.emplace(name, value);
    }
    return options;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env)
    : ChildProcess(plainOptions(std::move(argv), env)) {}

ChildProcess::ChildProcess(Options options) : m_onLine(std::move(options.onLine)) {
    if (options.argv.empty()) {
        throw std::invalid_argument("ChildProcess needs a program");
    }
    // Stays -1 without an input pipe, so m_stdin ends up -1 and closeInput does nothing.
    int in[2] = {-1, -1};
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions give the child new
    // descriptors 0–2 without that flag.
    if ((options.pipeInput && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeInput) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
        // Without an input pipe, the child reads end of file at once from /dev/null.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    // The pointers refer into options.argv, which outlives the posix_spawn call.
    std::vector<char*> args;
    for (std::string& a : options.argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    // Builds the environment as a sorted map: the parent's variables first, then the overrides,
    // where nullopt erases a name. Entries without '=' are dropped, and a repeated name keeps its
    // last value.
    std::map<std::string, std::string> envMap;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) {
            envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : options.env) {
        if (v) {
            envMap[k] = *v;
        } else {
            envMap.erase(k);
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : envMap) {
        envStrings.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (std::string& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    // posix_spawn does not search PATH, so argv[0] must be a path. It returns an error number
    // rather than setting errno.
    const int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends of the pipes. Otherwise a reader would never see end of
    // file after the child exits.
    if (options.pipeInput) {
        close(in[0]);
    }
    close(out[1]);
    close(err[1]);
    // No reader thread has started yet, so the remaining ends are closed here before throwing.
    if (rc != 0) {
        if (options.pipeInput) {
            close(in[1]);
        }
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("spawn of " + options.argv[0] + " failed: " + std::strerror(rc));
    }
    m_stdin = in[1];
    // The threads capture this; the destructor joins them before any member is destroyed.
    m_outReader = std::thread([this, fd = out[0]] { readLoop(fd, true); });
    m_errReader = std::thread([this, fd = err[0]] { readLoop(fd, false); });
}

// The child is reaped before the joins, because a reader only returns once every write end of its
// pipe is closed.
ChildProcess::~ChildProcess() {
    if (!m_exited) {
        kill(SIGKILL);
    }
    closeInput();
    m_outReader.join();
    m_errReader.join();
}

// Retries partial writes and EINTR. A zero or failed write throws, including the case where input
// was never piped or is already closed.
void ChildProcess::writeInput(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(m_stdin, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("write to the child failed");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::closeInput() {
    if (m_stdin >= 0) {
        close(m_stdin);
        m_stdin = -1;
    }
}

// buffer holds a partial line across chunks. For example, "ab\ncd" then "e\n" yields "ab" and then
// "cde". Text left without a final newline when the stream ends is never stored.
void ChildProcess::readLoop(int fd, bool isStdout) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // The lock is held while onLine runs. Since std::mutex is not recursive, onLine must not
        // call stdoutLines, stderrText or locked.
        std::lock_guard lock(m_mutex);
        if (!isStdout) {
            m_stderr.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            m_stdoutLines.push_back(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            if (m_onLine) {
                m_onLine(m_stdoutLines.back());
            }
        }
        // Notifies after each chunk, so waitUntil predicates are checked again as output arrives.
        m_cv.notify_all();
    }
    close(fd);
    std::lock_guard lock(m_mutex);
    if (isStdout) {
        // Only the closing of stdout is recorded; waitForLine stops waiting on it.
        m_stdoutClosed = true;
    }
    m_cv.notify_all();
}

// Scans all stored lines on each wake-up, so a line received before the call also matches. The
// first match is returned.
std::string ChildProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    std::string found;
    m_cv.wait_for(lock, timeout, [&] {
        for (const std::string& line : m_stdoutLines) {
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return m_stdoutClosed;
    });
    return found;
}

bool ChildProcess::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, done);
}

// Blocks in waitpid, retrying on EINTR. A signal is encoded as 128 + its number, so SIGKILL (9)
// gives 137.
int ChildProcess::kill(int signal) {
    if (m_exited) {
        return m_status;
    }
    ::kill(m_pid, signal);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_exited = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
}

// Polls every 20 ms. On time-out, kill records the status and then m_status is set to -1, so later
// calls also return -1.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (m_exited) {
        return m_status;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(SIGKILL);
            m_status = -1;
            return m_status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_exited = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
}

// Returns a copy taken under the lock, since the reader thread keeps appending.
std::vector<std::string> ChildProcess::stdoutLines() const {
    std::lock_guard lock(m_mutex);
    return m_stdoutLines;
}

std::string ChildProcess::stderrText() const {
    std::lock_guard lock(m_mutex);
    return m_stderr;
}

}  // namespace kelvora::test

#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvora::test {

/// Any helper program run as a child process, its standard output and error kept line by line.
/// The destructor kills a child still running and reaps it.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;
        /// Variables added to or replaced in the test's environment; a value of nullopt removes one.
        std::map<std::string, std::optional<std::string>> env;
        /// Standard input as a pipe the test writes to (writeInput, closeInput); /dev/null otherwise.
        bool pipeInput = false;
        /// Called for every complete line of standard output, on a reader thread with the child's lock
        /// held: what it records can be waited for with waitUntil and read under locked().
        std::function<void(const std::string&)> onLine;
    };

    explicit ChildProcess(Options options);
    /// Starts `argv[0]` with `argv`, the test's environment plus `env`; standard input is /dev/null.
    explicit ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Writes `data` to the child's standard input (throws when it cannot).
    void writeInput(std::string_view data);
    /// Closes the child's standard input: it reads end of file.
    void closeInput();

    /// Waits for a line of standard output that contains `text`; returns it, or "" on time-out or
    /// once the child closed its output.
    std::string waitForLine(const std::string& text, std::chrono::milliseconds timeout);
    /// Waits until `done` (evaluated with the child's lock held, again whenever output arrives) holds
    /// or `timeout` passes; returns its last answer.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    /// Runs `read` with the child's lock held: for state that Options::onLine records.
    template <typename F>
    auto locked(F&& read) const {
        std::lock_guard lock(m_mutex);
        return read();
    }

    /// Sends `signal` and waits for the child to end; returns the exit status (128 + signal when a
    /// signal ended it).
    int kill(int signal);
    /// Waits for the child to end by itself; its exit status, or -1 on time-out (the child is then
    /// killed).
    int wait(std::chrono::milliseconds timeout);

    pid_t pid() const { return m_pid; }
    bool running() const { return !m_exited; }
    std::vector<std::string> stdoutLines() const;
    std::string stderrText() const;

private:
    void readLoop(int fd, bool isStdout);

    std::function<void(const std::string&)> m_onLine;
    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_exited = false;
    int m_status = -1;
    bool m_stdoutClosed = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_stdoutLines;
    std::string m_stderr;
    std::thread m_outReader;
    std::thread m_errReader;
};

}  // namespace kelvora::test

#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::test {

/// Any helper program run as a child process, its standard output and error kept line by line.
/// Standard input is /dev/null. The destructor kills a child still running and reaps it.
class ChildProcess {
public:
    /// Starts `argv[0]` with `argv`, the test's environment plus `env`.
    explicit ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Waits for a line of standard output that contains `text`; returns it, or "" on time-out or
    /// once the child closed its output.
    std::string waitForLine(const std::string& text, std::chrono::milliseconds timeout);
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

    pid_t m_pid = -1;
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

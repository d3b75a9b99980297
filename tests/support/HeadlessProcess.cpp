#include "support/HeadlessProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kelvora::test {

std::filesystem::path HeadlessProcess::binary() {
    return KELVORA_HEADLESS_PATH;
}

HeadlessProcess::HeadlessProcess(Options options) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> args = {binary().string(), "--data-dir", options.dataDir.string(), "--origin",
                                     options.origin};
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::map<std::string, std::string> envMap;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) {
            envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    envMap.erase("KELVORA_DATA_DIR");
    envMap.erase("KELVORA_ORIGIN");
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
    for (auto& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }
    m_stdin = in[1];
    m_outReader = std::thread([this, fd = out[0]] { readLoop(fd, true); });
    m_errReader = std::thread([this, fd = err[0]] { readLoop(fd, false); });
}

HeadlessProcess::~HeadlessProcess() {
    if (!m_exited) {
        finish(std::chrono::seconds(10));
    }
    if (m_outReader.joinable()) {
        m_outReader.join();
    }
    if (m_errReader.joinable()) {
        m_errReader.join();
    }
}

void HeadlessProcess::readLoop(int fd, bool isStdout) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::lock_guard lock(m_mutex);
        if (!isStdout) {
            m_stderr.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            m_stdoutLines.push_back(line);
            if (!line.empty() && line.front() == '{') {
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (!j.is_discarded()) {
                    m_jsonLines.push_back(std::move(j));
                }
            }
        }
        m_cv.notify_all();
    }
    close(fd);
    std::lock_guard lock(m_mutex);
    m_cv.notify_all();
}

void HeadlessProcess::send(const std::string& line) {
    std::string data = line + "\n";
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(m_stdin, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("write to child failed");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

nlohmann::json HeadlessProcess::call(const std::string& cmd, const nlohmann::json& args,
                                     std::chrono::milliseconds timeout) {
    int id = m_nextId++;
    nlohmann::json request = {{"id", id}, {"cmd", cmd}, {"args", args}};
    send(request.dump());
    auto line = waitFor([id](const nlohmann::json& j) { return j.contains("id") && j["id"] == id; }, timeout);
    if (!line) {
        throw std::runtime_error("no answer to " + cmd + " within the time-out; stderr: " + stderrText());
    }
    return *line;
}

std::string HeadlessProcess::callRaw(const std::string& cmd, const nlohmann::json& args) {
    nlohmann::json answer = call(cmd, args);
    std::lock_guard lock(m_mutex);
    for (const auto& line : m_stdoutLines) {
        if (!line.empty() && line.front() == '{' && nlohmann::json::parse(line, nullptr, false) == answer) {
            return line;
        }
    }
    return {};
}

std::optional<nlohmann::json> HeadlessProcess::waitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                                       std::chrono::milliseconds timeout, std::size_t from) {
    std::unique_lock lock(m_mutex);
    std::size_t next = from;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; next < m_jsonLines.size(); ++next) {
            if (pred(m_jsonLines[next])) {
                return m_jsonLines[next];
            }
        }
        if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < m_jsonLines.size(); ++next) {
                if (pred(m_jsonLines[next])) {
                    return m_jsonLines[next];
                }
            }
            return std::nullopt;
        }
    }
}

bool HeadlessProcess::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] {
        for (const auto& l : m_stdoutLines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

int HeadlessProcess::finish(std::chrono::milliseconds timeout) {
    if (m_exited) {
        return m_status;
    }
    if (m_stdin >= 0) {
        close(m_stdin);
        m_stdin = -1;
    }
    return waitExit(timeout);
}

int HeadlessProcess::waitExit(std::chrono::milliseconds timeout) {
    if (m_exited) {
        return m_status;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_exited = true;
            m_status = -1;
            return m_status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_exited = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
}

std::vector<nlohmann::json> HeadlessProcess::jsonLines() const {
    std::lock_guard lock(m_mutex);
    return m_jsonLines;
}

std::vector<std::string> HeadlessProcess::stdoutLines() const {
    std::lock_guard lock(m_mutex);
    return m_stdoutLines;
}

std::string HeadlessProcess::stderrText() const {
    std::lock_guard lock(m_mutex);
    return m_stderr;
}

}  // namespace kelvora::test

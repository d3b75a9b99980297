#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace kelvora::test {

/// A running kelvora-headless child process driven through its JSON-lines protocol (a ChildProcess
/// with its standard input open). Every call waits with a time-out so a hung child fails the test
/// instead of hanging it.
class HeadlessProcess {
public:
    struct Options {
        std::filesystem::path dataDir;
        std::string origin = "http://127.0.0.1:9";
        /// Extra or overriding environment variables; a value of std::nullopt removes the variable.
        std::map<std::string, std::optional<std::string>> env;
        std::vector<std::string> extraArgs;
    };

    explicit HeadlessProcess(Options options);
    ~HeadlessProcess();
    HeadlessProcess(const HeadlessProcess&) = delete;
    HeadlessProcess& operator=(const HeadlessProcess&) = delete;

    /// Sends a command and waits for its answer line ({"id":..,"ok":..} or {"id":..,"error":..}).
    nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Like call(), but returns the answer line exactly as written (key order kept).
    std::string callRaw(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
    /// Sends a raw line.
    void send(const std::string& line);

    /// Waits for a protocol line (JSON object) matching `pred`, looking at lines from `from` on
    /// (index into jsonLines()); returns it, or empty on time-out.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                          std::size_t from = 0);
    /// Waits until a stdout line contains `text`.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Closes stdin and waits for the exit status (-1 on time-out, after which the child is killed).
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Waits for the child to end by itself, stdin left open: its exit status, or -1 on time-out,
    /// after which the child is killed.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::vector<nlohmann::json> jsonLines() const;
    std::vector<std::string> stdoutLines() const;
    std::string stderrText() const;

    /// The child's process id.
    pid_t pid() const { return m_child->pid(); }

    /// Path of the kelvora-headless binary under test.
    static std::filesystem::path binary();

private:
    int m_nextId = 1;
    /// The protocol lines among the child's output, recorded under the child's lock.
    std::vector<nlohmann::json> m_jsonLines;
    std::unique_ptr<ChildProcess> m_child;  // last: its reader threads record into the members above
};

}  // namespace kelvora::test

/*
 * Runs the headless binary as a ChildProcess with piped standard input and talks to it in
 * line-delimited JSON. call writes a request with a fresh id and waits for the output line that
 * carries the same id. Each stdout line that starts with '{' and parses is appended to m_jsonLines
 * by the onLine hook, on the reader thread under the child's lock. waitFor and jsonLines therefore
 * read those lines through waitUntil and locked. The destructor closes input and gives a running
 * child ten seconds to exit; past that, the child is killed.
 */
#include "support/HeadlessProcess.h"

#include <stdexcept>
#include <utility>

namespace kelvora::test {

// The path comes from the KELVORA_HEADLESS_PATH macro, fixed when the tests are built.
std::filesystem::path HeadlessProcess::binary() {
    return KELVORA_HEADLESS_PATH;
}

HeadlessProcess::HeadlessProcess(Options options) {
    ChildProcess::Options child;
    child.argv = {binary().string(), "--data-dir", options.dataDir.string(), "--origin", options.origin};
    child.argv.insert(child.argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    // The options given here choose the data folder and the origin, never the test's environment.
    child.env = {{"KELVORA_DATA_DIR", std::nullopt}, {"KELVORA_ORIGIN", std::nullopt}};
    // Applied after the removals, so a test can still set those two names itself.
    for (const auto& [name, value] : options.env) {
        child.env.insert_or_assign(name, value);
    }
    child.pipeInput = true;
    // A line that does not start with '{' or does not parse stays only in stdoutLines; parse with
    // exceptions off returns a discarded value.
    child.onLine = [this](const std::string& line) {
        if (!line.empty() && line.front() == '{') {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) {
                m_jsonLines.push_back(std::move(j));
            }
        }
    };
    m_child = std::make_unique<ChildProcess>(std::move(child));
}

HeadlessProcess::~HeadlessProcess() {
    if (m_child->running()) {
        finish(std::chrono::seconds(10));
    }
}

void HeadlessProcess::send(const std::string& line) {
    m_child->writeInput(line + "\n");
}

nlohmann::json HeadlessProcess::call(const std::string& cmd, const nlohmann::json& args,
                                     std::chrono::milliseconds timeout) {
    // Each call takes the next id, so an answer is matched to its own request.
    int id = m_nextId++;
    nlohmann::json request = {{"id", id}, {"cmd", cmd}, {"args", args}};
    send(request.dump());
    // A missing answer throws with the child's stderr, which shows why it failed.
    auto line = waitFor([id](const nlohmann::json& j) { return j.contains("id") && j["id"] == id; }, timeout);
    if (!line) {
        throw std::runtime_error("no answer to " + cmd + " within the time-out; stderr: " + stderrText());
    }
    return *line;
}

// Finds the answer's exact text by parsing stdout lines again and comparing them with the answer.
// It returns the first line that is equal as JSON, or "" if there is none.
std::string HeadlessProcess::callRaw(const std::string& cmd, const nlohmann::json& args) {
    nlohmann::json answer = call(cmd, args);
    for (const auto& line : stdoutLines()) {
        if (!line.empty() && line.front() == '{' && nlohmann::json::parse(line, nullptr, false) == answer) {
            return line;
        }
    }
    return {};
}

// next persists across wake-ups, so each check looks only at lines not yet seen. from lets a
// caller skip earlier lines. The result is nullopt on time-out.
std::optional<nlohmann::json> HeadlessProcess::waitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                                       std::chrono::milliseconds timeout, std::size_t from) {
    std::size_t next = from;
    std::optional<nlohmann::json> found;
    m_child->waitUntil(
        [&] {
            for (; next < m_jsonLines.size(); ++next) {
                if (pred(m_jsonLines[next])) {
                    found = m_jsonLines[next];
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

bool HeadlessProcess::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
    return !m_child->waitForLine(text, timeout).empty();
}

// Closing standard input gives the child end of file. wait then returns its status, or -1 after
// killing it on time-out.
int HeadlessProcess::finish(std::chrono::milliseconds timeout) {
    m_child->closeInput();
    return waitExit(timeout);
}

int HeadlessProcess::waitExit(std::chrono::milliseconds timeout) {
    return m_child->wait(timeout);
}

// Copies under the child's lock, since the reader thread appends to m_jsonLines.
std::vector<nlohmann::json> HeadlessProcess::jsonLines() const {
    return m_child->locked([&] { return m_jsonLines; });
}

std::vector<std::string> HeadlessProcess::stdoutLines() const {
    return m_child->stdoutLines();
}

std::string HeadlessProcess::stderrText() const {
    return m_child->stderrText();
}

}  // namespace kelvora::test

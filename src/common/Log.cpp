/*
 * Routes console lines and log records to standard output, standard error and an optional rotating
 * file. Every stream write goes through writeLine under one mutex. Records pass through a spdlog
 * logger whose console sink calls writeLine, unless a record sink set by setRecordSink takes them
 * instead.
 */
#include "common/Log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

namespace kelvora::log {
namespace {

std::mutex& outputMutex() {
    // The mutex is a function-local static, so it exists before its first use whatever the order
    // of static initialisation.
    static std::mutex m;
    return m;
}

/// spdlog sink that writes through writeLine, so records never split protocol lines.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string_view text(formatted.data(), formatted.size());
        // Strips the formatter's line ending, because writeLine appends its own line feed.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.remove_suffix(1);
        }
        writeLine(stdout, text);
    }
    // Nothing to flush: writeLine flushes the stream after each line.
    void flush_() override {}
};

std::shared_ptr<spdlog::logger> makeLogger() {
    auto logger = std::make_shared<spdlog::logger>("kelvora", std::make_shared<LineSink>());
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    return logger;
}

RecordSink g_recordSink = nullptr;

spdlog::logger& logger() {
    // The logger is created on first use. installFileSink adds its sink to this same instance.
    static std::shared_ptr<spdlog::logger> instance = makeLogger();
    return *instance;
}

}  // namespace

void writeLine(std::FILE* stream, std::string_view line) {
    std::lock_guard lock(outputMutex());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void console(std::string_view line) {
    writeLine(stdout, line);
}
void consoleError(std::string_view line) {
    writeLine(stderr, line);
}

void record(Level level, std::string_view message) {
    // When a sink is set, records bypass spdlog, so neither the console nor a file sink sees them.
    if (g_recordSink != nullptr) {
        g_recordSink(level, message);
        return;
    }
    switch (level) {
        case Level::Info:
            logger().info("{}", message);
            break;
        case Level::Warn:
            logger().warn("{}", message);
            break;
        case Level::Error:
            logger().error("{}", message);
            break;
    }
}

void setRecordSink(RecordSink sink) {
    g_recordSink = sink;
}

void info(std::string_view message) {
    record(Level::Info, message);
}

void warn(std::string_view message) {
    record(Level::Warn, message);
}

void error(std::string_view message) {
    record(Level::Error, message);
}

bool installFileSink(const std::filesystem::path& logDir, std::string_view fileName) {
    std::error_code ec;
    std::filesystem::create_directories(logDir, ec);
    if (ec) {
        return false;
    }
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((logDir / fileName).string(),
                                                                           5 * 1024 * 1024, 3);
        sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
        logger().sinks().push_back(std::move(sink));
        return true;
    } catch (const spdlog::spdlog_ex&) {
        return false;
    }
}

}  // namespace kelvora::log

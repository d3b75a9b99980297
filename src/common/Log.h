#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

/// The one logging facade. Two kinds of output exist:
/// - console lines: plain lines on standard output (failures of background work on standard error),
///   each starting with its area tag ("DB: ", "API: ", "Monitor: ", "Engine: ");
/// - log records: levelled records that go to standard output and to the log file once the app has
///   installed the file sink.
/// Every write is one whole line under one process-wide lock, so a JSON-lines protocol may share
/// standard output with console lines without interleaving inside a line.
/// Tokens and passwords must never be passed to any of these functions.
namespace kelvora::log {

/// Writes `line` plus a line feed to `stream` atomically with respect to every other writer here.
void writeLine(std::FILE* stream, std::string_view line);

/// A console line on standard output.
void console(std::string_view line);
/// A console line on standard error (failures of background work).
void consoleError(std::string_view line);

/// Log records.
void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);

/// A log record's level.
enum class Level { Info, Warn, Error };
/// A record at `level` (info(), warn() or error()).
void record(Level level, std::string_view message);
/// Where this process's log records go instead (null: back to the outputs above): a process whose
/// records another process writes, as the interface process's go to the app's log. Set it while
/// the process has one thread.
using RecordSink = void (*)(Level level, std::string_view message);
void setRecordSink(RecordSink sink);

/// Adds a rotating file sink under `logDir` (created when missing). Safe to call once at start-up.
/// Returns false when the folder or the file cannot be created; logging to standard output goes on.
bool installFileSink(const std::filesystem::path& logDir, std::string_view fileName);

}  // namespace kelvora::log

// The program's records of trouble: the logging plugin's settings (warnings
// and errors to the log file and the pages) and the panic record "panic.txt".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app/app.hpp"
#include "framework/plugins/log.hpp"
#include "framework/runtime/error.hpp"
#include "framework/runtime/panic.hpp"

namespace velmora::diagnostics {

inline constexpr std::string_view kPanicFileName = "panic.txt";
inline constexpr std::string_view kPanicEvent = "native-panic";
// The bounds of a panic record: its message, and the whole record (the
// backtrace cut first). A longer "panic.txt" is not read.
inline constexpr std::size_t kMaxPanicMessage = 64 * 1024;
inline constexpr std::size_t kMaxPanicRecord = 1024 * 1024;

// The logging plugin as the program registers it: log_settings().build().
fw::PluginPtr log_plugin();
// Its settings: the log file and the page as targets, level Warn, the updater off.
fw::plugins::log::Builder log_settings();

// Sets PANIC_FILE in the application log directory (first value kept) and
// installs the panic hook in front of the one installed so far.
fw::Status record_panics(fw::AppHandle& app);

// PANIC_FILE: empty until record_panics sets it.
std::optional<std::filesystem::path> panic_file();

// "{message}\nat {file:line:column} on thread {thread}\n{backtrace}"; the message
// is "panic" for a payload that is not text, line feeds become spaces. A message
// or record past its bound is cut at a character boundary and ends
// "… [cut N bytes]".
std::string panic_record(const fw::PanicInfo& info);

// The record of the last panic, deleted once read; null when there is none
// or it cannot be read as UTF-8 text: missing, a symbolic link, a FIFO or
// anything else but a regular file, or longer than kMaxPanicRecord. What is not
// read stays in place.
std::optional<std::string> take_native_panic();

}  // namespace velmora::diagnostics

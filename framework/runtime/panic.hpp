// Panics: a broken internal assumption. A panic builds its record, runs the
// process-wide hook chain, then unwinds the thread as a `Panic` exception.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

namespace velmora::fw {

struct PanicInfo {
  // The payload text; empty with has_text false for a payload that is not text.
  std::string message;
  bool has_text = true;
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  // "main", the thread's given name, or "unnamed".
  std::string thread;
  // The panicking thread's backtrace, one frame per line, innermost first.
  std::string backtrace;

  // "file:line:column"
  std::string location() const;
};

// The exception that carries a panic up the stack once its hook has run.
class Panic : public std::exception {
 public:
  Panic(std::string message, bool has_text) : message_(std::move(message)), has_text_(has_text) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  bool has_text() const { return has_text_; }

 private:
  std::string message_;
  bool has_text_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook and returns the previous one (the default
// hook, which prints a report to standard error, when none was set).
PanicHook take_hook();
void set_hook(PanicHook hook);

// Raises a panic: runs the hook, then throws `Panic`.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Treats an exception that escaped a job, a thread or a C callback as a panic:
// runs the hook for it (unless it already is a `Panic`, whose hook has run) and
// returns the panic's message and whether it carried text.
struct PanicOutcome {
  std::string message;
  bool has_text = true;
};
PanicOutcome panic_from_exception(std::exception_ptr e,
                                  std::source_location where = std::source_location::current());

// Runs `body`; any exception escaping it is handled as a panic and the thread
// carries on. Returns false when `body` panicked.
bool catch_panic(const std::function<void()>& body);

// For C callbacks on the main thread: a panic there ends the program once the
// hook has run, as a panic on the main thread does.
void abort_on_panic(const std::function<void()>& body);

// Thread names: "main" for the process's main thread, the given name, else "unnamed".
void set_thread_name(std::string name);
std::string thread_name();
bool is_main_thread();

// A backtrace of the calling thread, one frame per line, innermost first.
std::string capture_backtrace(std::size_t skip = 0);

}  // namespace velmora::fw

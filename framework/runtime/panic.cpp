#include "framework/runtime/panic.hpp"

#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace velmora::fw {
namespace {

const std::thread::id g_main_thread = std::this_thread::get_id();
thread_local std::optional<std::string> t_name;

void default_hook(const PanicInfo& info) {
  std::string msg = info.has_text ? info.message : std::string("Box<dyn Any>");
  std::fprintf(stderr, "\nthread '%s' panicked at %s:\n%s\n", info.thread.c_str(),
               info.location().c_str(), msg.c_str());
  std::fflush(stderr);
}

std::mutex g_hook_mutex;
std::shared_ptr<PanicHook> g_hook;

std::shared_ptr<PanicHook> current_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

void run_hook(PanicInfo& info) {
  auto hook = current_hook();
  try {
    if (hook && *hook)
      (*hook)(info);
    else
      default_hook(info);
  } catch (...) {
    // A hook that throws must not turn a panic into something else.
  }
}

PanicInfo make_info(std::string message, bool has_text, const std::source_location& where,
                    std::size_t skip) {
  PanicInfo info;
  info.message = std::move(message);
  info.has_text = has_text;
  info.file = where.file_name();
  info.line = where.line();
  info.column = where.column();
  info.thread = thread_name();
  info.backtrace = capture_backtrace(skip + 1);
  return info;
}

}  // namespace

std::string PanicInfo::location() const { return fmt::format("{}:{}:{}", file, line, column); }

PanicHook take_hook() {
  std::lock_guard lock(g_hook_mutex);
  auto previous = std::move(g_hook);
  g_hook.reset();
  if (previous && *previous) return *previous;
  return default_hook;
}

void set_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::make_shared<PanicHook>(std::move(hook));
}

void panic(std::string message, std::source_location where) {
  PanicInfo info = make_info(std::move(message), true, where, 1);
  run_hook(info);
  throw Panic(std::move(info.message), true);
}

PanicOutcome panic_from_exception(std::exception_ptr e, std::source_location where) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return {p.message(), p.has_text()};
  } catch (const std::exception& ex) {
    PanicInfo info = make_info(ex.what(), true, where, 1);
    run_hook(info);
    return {info.message, true};
  } catch (...) {
    PanicInfo info = make_info("panic", false, where, 1);
    run_hook(info);
    return {"panic", false};
  }
}

bool catch_panic(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    panic_from_exception(std::current_exception());
    return false;
  }
}

void abort_on_panic(const std::function<void()>& body) {
  if (!catch_panic(body)) std::abort();
}

void set_thread_name(std::string name) { t_name = std::move(name); }

std::string thread_name() {
  if (t_name) return *t_name;
  if (std::this_thread::get_id() == g_main_thread) return "main";
  return "unnamed";
}

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

std::string capture_backtrace(std::size_t skip) {
  boost::stacktrace::stacktrace st(skip + 1, static_cast<std::size_t>(-1));
  std::ostringstream out;
  std::size_t i = 0;
  for (const auto& frame : st) {
    out << fmt::format("{:4}: ", i++);
    std::string name = frame.name();
    out << (name.empty() ? fmt::format("{}", frame.address()) : name);
    std::string file = frame.source_file();
    if (!file.empty()) out << fmt::format("\n             at {}:{}", file, frame.source_line());
    out << '\n';
  }
  return out.str();
}

}  // namespace velmora::fw

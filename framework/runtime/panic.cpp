#include "framework/runtime/panic.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

namespace velmora::fw {
namespace {

// ---- Where exceptions were thrown ---------------------------------------------------
//
// Every throw on a thread records the raw return addresses of its stack (cheap: no symbols)
// in a small ring kept per thread. When an exception becomes a panic, its record is found by
// the thrown object's address and type, and only then are the frames resolved, so the panic
// names the place of the throw and its backtrace, not those of the catch.

constexpr std::size_t kThrowFrames = 32;
constexpr unsigned kThrowSlots = 4;  // a power of two

struct ThrowTrace {
  const void* object;
  const std::type_info* type;
  std::size_t depth;  // 0: empty slot
  void* frames[kThrowFrames];
};

struct ThrowTraces {
  ThrowTrace slots[kThrowSlots];
  unsigned next;
};

thread_local ThrowTraces t_throws;  // zero-initialised: no guard on the throw path

// The return addresses of the calling thread's stack, innermost first, through the same
// unwinder that exceptions use (already loaded, so nothing is opened on the throw path).
// Starts with the caller's frame.
[[gnu::noinline]] std::size_t stack_addresses(void** out, std::size_t max) noexcept {
  struct Walk {
    void** out;
    std::size_t n, max;
    bool own;  // this function's frame, left out
  } walk{out, 0, max, true};
  _Unwind_Backtrace(
      [](_Unwind_Context* ctx, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        auto ip = _Unwind_GetIP(ctx);
        if (w->n == w->max || ip == 0) return _URC_END_OF_STACK;
        if (std::exchange(w->own, false)) return _URC_NO_REASON;
        w->out[w->n++] = reinterpret_cast<void*>(ip);
        return _URC_NO_REASON;
      },
      &walk);
  return walk.n;
}

[[gnu::noinline]] void note_throw(const void* object, const std::type_info* type,
                                  const void* site) noexcept {
  ThrowTrace& t = t_throws.slots[t_throws.next++ % kThrowSlots];
  t.object = object;
  t.type = type;
  t.depth = 0;
  void* raw[kThrowFrames + 8];
  std::size_t n = stack_addresses(raw, std::size(raw));
  // Start at the frame that threw; keep everything when it cannot be told apart.
  std::size_t first = 0;
  for (std::size_t i = 0; i < n && i < 8; ++i)
    if (raw[i] == site) {
      first = i;
      break;
    }
  std::size_t depth = std::min(n - std::min(n, first), kThrowFrames);
  for (std::size_t i = 0; i < depth; ++i) t.frames[i] = raw[first + i];
  t.depth = depth;
}

// The newest record of this thread for the thrown object (or, when its address is unknown,
// the newest of that type). An exception handed over from another thread has none here; its
// panic keeps the place of the catch.
const ThrowTrace* find_throw(const void* object, const std::type_info& type) {
  for (unsigned k = 1; k <= kThrowSlots; ++k) {
    const ThrowTrace& t = t_throws.slots[(t_throws.next - k) % kThrowSlots];
    if (t.depth == 0 || !t.type || *t.type != type) continue;
    if (object && t.object != object) continue;
    return &t;
  }
  return nullptr;
}

struct SourcePlace {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

// One function at one code address; several when functions were inlined there.
struct SourceFrame {
  std::string function;
  std::optional<SourcePlace> place;
};

std::string demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : name;
  std::free(plain);
  return out;
}

// The process's debugging information, read when a panic needs it.
class DebugInfo {
 public:
  DebugInfo() {
    callbacks_.find_elf = dwfl_linux_proc_find_elf;
    callbacks_.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks_.debuginfo_path = &debuginfo_path_;
    dwfl_ = dwfl_begin(&callbacks_);
    if (!dwfl_) return;
    dwfl_report_begin(dwfl_);
    int rc = dwfl_linux_proc_report(dwfl_, getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
    if (rc != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  ~DebugInfo() {
    if (dwfl_) dwfl_end(dwfl_);
  }
  DebugInfo(const DebugInfo&) = delete;
  DebugInfo& operator=(const DebugInfo&) = delete;

  // The functions at `pc`, innermost first: those inlined there, then the one the code
  // belongs to. Each place is where that function was at `pc`.
  std::vector<SourceFrame> frames(std::uintptr_t pc) const {
    std::vector<SourceFrame> out;
    Dwfl_Module* mod = dwfl_ ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    if (!mod) return out;
    std::optional<SourcePlace> place;
    if (Dwfl_Line* line = dwfl_module_getsrc(mod, pc)) {
      int l = 0, c = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &l, &c, nullptr, nullptr))
        place = SourcePlace{file, unsigned(l), unsigned(c)};
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(mod, pc, &bias);
    Dwarf_Die* scopes = nullptr;
    int n = cu ? dwarf_getscopes(cu, pc - bias, &scopes) : 0;
    if (n > 0) {
      // Past an inlined function those scopes go on with its definition's; the chain of
      // functions the code sits in is the innermost scope's own parents.
      Dwarf_Die innermost = scopes[0];
      std::free(scopes);
      scopes = nullptr;
      n = dwarf_getscopes_die(&innermost, &scopes);
    }
    Dwarf_Files* files = nullptr;
    std::size_t nfiles = 0;
    if (cu && dwarf_getsrcfiles(cu, &files, &nfiles) != 0) files = nullptr;
    for (int i = 0; i < n; ++i) {
      int tag = dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_subprogram) break;  // the outermost, named from the symbol table below
      if (tag != DW_TAG_inlined_subroutine) continue;
      out.push_back({die_name(&scopes[i]), place});
      // The call site of the inlined function is the place in the function around it.
      place.reset();
      Dwarf_Attribute attr;
      Dwarf_Word file = 0, line = 0, column = 0;
      if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attr), &file) == 0 &&
          dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attr), &line) == 0 && files &&
          file < nfiles) {
        dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_column, &attr), &column);
        if (const char* name = dwarf_filesrc(files, file, nullptr, nullptr))
          place = SourcePlace{name, unsigned(line), unsigned(column)};
      }
    }
    std::free(scopes);
    const char* symbol = dwfl_module_addrname(mod, pc);
    out.push_back({symbol ? demangle(symbol) : std::string(), place});
    return out;
  }

 private:
  static std::string die_name(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    for (int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
      if (const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, at, &attr)))
        return demangle(linkage);
    const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attr));
    return name ? name : "";
  }

  Dwfl_Callbacks callbacks_{};
  char* debuginfo_path_ = nullptr;
  Dwfl* dwfl_ = nullptr;
};

// The code addresses of a stack, each a return address: the call is the instruction before.
std::vector<std::vector<SourceFrame>> resolve(const DebugInfo& info, void* const* frames,
                                              std::size_t n) {
  std::vector<std::vector<SourceFrame>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    auto found = info.frames(pc);
    if (found.empty()) found.push_back({});
    for (auto& f : found)
      if (f.function.empty()) f.function = fmt::format("{}", frames[i]);
    out.push_back(std::move(found));
  }
  return out;
}

// One function per line, innermost first, with its source place where known.
std::string format_frames(const std::vector<std::vector<SourceFrame>>& stack) {
  std::string out;
  std::size_t i = 0;
  for (const auto& at : stack)
    for (const auto& f : at) {
      out += fmt::format("{:4}: {}\n", i++, f.function);
      if (f.place) out += fmt::format("             at {}:{}\n", f.place->file, f.place->line);
    }
  return out;
}

// System headers and libraries; a throw inside them is reported at the program's code that
// called them.
bool is_system_file(const std::string& file) { return file.rfind("/usr/", 0) == 0; }

// The place of a throw: the innermost source place in the program's own code, else the
// innermost one known. The column of a place without one is reported as 1.
std::optional<SourcePlace> throw_place(const std::vector<std::vector<SourceFrame>>& stack) {
  std::optional<SourcePlace> any;
  for (const auto& at : stack)
    for (const auto& f : at) {
      if (!f.place || f.place->line == 0) continue;
      SourcePlace place = *f.place;
      if (place.column == 0) place.column = 1;
      if (!is_system_file(place.file)) return place;
      if (!any) any = place;
    }
  return any;
}

const std::thread::id g_main_thread = std::this_thread::get_id();
thread_local std::optional<std::string> t_name;

void default_hook(const PanicInfo& info) {
  std::string msg = info.has_text ? info.message : std::string("Box<dyn Any>");
  std::fprintf(stderr, "\nthread '%s' panicked at %s:\n%s\n", info.thread.c_str(),
               info.location().c_str(), msg.c_str());
  std::fflush(stderr);
}

// Never destroyed: threads of a runtime that outlives main can still panic
// while static destructors run.
struct HookStore {
  std::mutex mutex;
  std::shared_ptr<PanicHook> hook;
};

HookStore& hooks() {
  static HookStore* store = new HookStore;
  return *store;
}

std::shared_ptr<PanicHook> current_hook() {
  std::lock_guard lock(hooks().mutex);
  return hooks().hook;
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

[[gnu::noinline]] PanicInfo make_info(std::string message, bool has_text,
                                      const std::source_location& where, std::size_t skip,
                                      const ThrowTrace* thrown = nullptr) {
  PanicInfo info;
  info.message = std::move(message);
  info.has_text = has_text;
  info.file = where.file_name();
  info.line = where.line();
  info.column = where.column();
  info.thread = thread_name();
  if (thrown) {
    auto stack = resolve(DebugInfo(), thrown->frames, thrown->depth);
    if (auto place = throw_place(stack)) {
      info.file = std::move(place->file);
      info.line = place->line;
      info.column = place->column;
    }
    info.backtrace = format_frames(stack);
  } else {
    info.backtrace = capture_backtrace(skip + 1);
  }
  return info;
}

}  // namespace

std::string PanicInfo::location() const { return fmt::format("{}:{}:{}", file, line, column); }

PanicHook take_hook() {
  std::lock_guard lock(hooks().mutex);
  auto previous = std::move(hooks().hook);
  hooks().hook.reset();
  if (previous && *previous) return *previous;
  return default_hook;
}

void set_hook(PanicHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().hook = std::make_shared<PanicHook>(std::move(hook));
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
    // The thrown object is the most derived object of what was caught.
    const ThrowTrace* thrown = find_throw(dynamic_cast<const void*>(&ex), typeid(ex));
    PanicInfo info = make_info(ex.what(), true, where, 1, thrown);
    run_hook(info);
    return {info.message, true};
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    const ThrowTrace* thrown = type ? find_throw(nullptr, *type) : nullptr;
    PanicInfo info = make_info("panic", false, where, 1, thrown);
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

[[gnu::noinline]] std::string capture_backtrace(std::size_t skip) {
  std::vector<void*> frames(256);
  std::size_t n = stack_addresses(frames.data(), frames.size());
  std::size_t first = std::min(n, skip + 1);  // this function, then what the caller skips
  return format_frames(resolve(DebugInfo(), frames.data() + first, n - first));
}

}  // namespace velmora::fw

// Every throw in the process passes here first, so its stack can be recorded before unwinding.
namespace __cxxabiv1 {

extern "C" __attribute__((weak)) void __asan_handle_no_return();

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next) std::abort();
  velmora::fw::note_throw(object, type, __builtin_return_address(0));
  // The address sanitizer's own wrapper of this function is passed over; do its part.
  if (__asan_handle_no_return) __asan_handle_no_return();
  next(object, type, destroy);
  std::abort();
}

}  // namespace __cxxabiv1

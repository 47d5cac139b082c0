/*
 * Starts pthreads that run a std::function under catch_panic and tell afterwards whether it
 * panicked. spawn and the new thread share one Shared block: the thread takes over a heap-held
 * shared_ptr, sets its names, runs the body and records a panic in an atomic flag, which join
 * reads once pthread_join returns. A handle that is destroyed or assigned over without join
 * detaches its thread.
 */
#include "framework/runtime/thread.hpp"

#include <atomic>
#include <cstring>

#include "framework/runtime/panic.hpp"

namespace velmora::fw {

struct Thread::Shared {
  std::optional<std::string> name;
  std::function<void()> body;
  std::atomic<bool> panicked{false};
};

namespace {
void* thread_main(void* arg) {
  auto* holder = static_cast<std::shared_ptr<Thread::Shared>*>(arg);
  // The heap holder only carries one reference through pthread_create's void* argument; this
  // thread takes that reference and frees the holder.
  std::shared_ptr<Thread::Shared> shared = std::move(*holder);
  delete holder;
  if (shared->name) {
    set_thread_name(*shared->name);
    // The kernel's thread name holds 15 characters plus the terminator, so it is cut;
    // set_thread_name keeps the full name for panic reports.
    pthread_setname_np(pthread_self(), shared->name->substr(0, 15).c_str());
  }
  if (!catch_panic(shared->body)) shared->panicked = true;
  shared->body = nullptr;
  return nullptr;
}
}  // namespace

Result<Thread> Thread::spawn(Options options, std::function<void()> body) {
  auto shared = std::make_shared<Shared>();
  shared->name = std::move(options.name);
  shared->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size) {
    int rc = pthread_attr_setstacksize(&attr, options.stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return Error::os(rc);
    }
  }
  Thread t;
  auto* holder = new std::shared_ptr<Shared>(shared);
  int rc = pthread_create(&t.handle_, &attr, thread_main, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create failed, so thread_main never ran and the holder is still owned here.
    delete holder;
    return Error::os(rc);
  }
  t.joinable_ = true;
  t.shared_ = std::move(shared);
  return t;
}

Thread::Thread(Thread&& o) noexcept
    : handle_(o.handle_), joinable_(o.joinable_), shared_(std::move(o.shared_)) {
  o.joinable_ = false;
}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    detach();
    handle_ = o.handle_;
    joinable_ = o.joinable_;
    shared_ = std::move(o.shared_);
    o.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() { detach(); }

bool Thread::join() {
  // Joining a detached or moved-from handle, or joining twice, returns true.
  if (!joinable_) return true;
  pthread_join(handle_, nullptr);
  joinable_ = false;
  return !shared_->panicked;
}

void Thread::detach() {
  if (joinable_) {
    pthread_detach(handle_);
    joinable_ = false;
  }
}

void spawn_detached(std::function<void()> body) {
  auto t = Thread::spawn({}, std::move(body));
  if (!t) panic(fmt::format("failed to spawn thread: {}", t.error().message()));
  t->detach();
}

}  // namespace velmora::fw

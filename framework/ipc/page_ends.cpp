/*
 * Requests live in a State held by shared pointer, so the handles that add returns can withdraw
 * theirs even after the PageEnds is gone. Requests are keyed by page and then by arrival, so the
 * ordered map puts every earlier page's requests at its front for run_before to pop. Callbacks are
 * moved out under the lock and run after it is released, so a callback may call add or drop a
 * handle without deadlocking.
 */
#include "framework/ipc/page_ends.hpp"

#include <vector>

namespace velmora::fw {

namespace {

// Withdraws its request when dropped.
struct Request {
  std::function<void(std::pair<std::uint64_t, std::uint64_t>)> withdraw;
  std::pair<std::uint64_t, std::uint64_t> key;
  ~Request() {
    if (withdraw) withdraw(key);
  }
};

}  // namespace

PageEnds::~PageEnds() { end(); }

std::shared_ptr<void> PageEnds::add(std::uint64_t page, std::function<void()> ended) {
  std::pair<std::uint64_t, std::uint64_t> key;
  {
    std::lock_guard lock(state_->mu);
    // A request for a page earlier than the committed one runs at once: with page 5 committed,
    // add(4, f) runs f now and returns null, while add(5, f) waits.
    if (!state_->ended && page >= state_->page) {
      key = {page, state_->next++};
      state_->waiting.emplace(key, std::move(ended));
      auto request = std::make_shared<Request>();
      request->key = key;
      // The weak pointer makes a handle that outlives its PageEnds withdraw nothing; a request
      // that already ran is no longer in the map and is skipped.
      request->withdraw = [weak = std::weak_ptr<State>(state_)](auto k) {
        if (auto state = weak.lock()) {
          std::function<void()> dropped;
          std::lock_guard lock(state->mu);
          auto it = state->waiting.find(k);
          if (it == state->waiting.end()) return;
          dropped = std::move(it->second);
          state->waiting.erase(it);
          // `dropped` goes after the lock is released (declared before it).
        }
      };
      return request;
    }
  }
  ended();
  return nullptr;
}

void PageEnds::new_page(std::uint64_t page) { run_before(page, false); }

void PageEnds::end() { run_before(0, true); }

void PageEnds::run_before(std::uint64_t page, bool all) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(state_->mu);
    if (all)
      state_->ended = true;
    else if (page > state_->page)
      state_->page = page;
    auto it = state_->waiting.begin();
    // The map is ordered by page first, so the loop stops at the first request whose page is not
    // below the committed one.
    while (it != state_->waiting.end() && (all || it->first.first < state_->page)) {
      due.push_back(std::move(it->second));
      it = state_->waiting.erase(it);
    }
  }
  // Run after the lock is released, in page and then arrival order.
  for (auto& f : due) f();
}

}  // namespace velmora::fw

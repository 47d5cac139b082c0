// What is to happen when a web view's page is gone: requests made for one page
// generation, run when the view commits a later page or goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velmora::fw {

class PageEnds {
 public:
  PageEnds() = default;
  PageEnds(const PageEnds&) = delete;
  PageEnds& operator=(const PageEnds&) = delete;
  ~PageEnds();

  // Runs `ended` when the page `page` is gone: at once (on the calling thread)
  // when it already is, else on the thread that ends it. Dropping the handle
  // withdraws the request.
  std::shared_ptr<void> add(std::uint64_t page, std::function<void()> ended);
  // The page `page` is committed: the requests of every earlier page run.
  void new_page(std::uint64_t page);
  // The web view is gone: every request runs, and later ones at once.
  void end();

 private:
  struct State {
    std::mutex mu;
    std::uint64_t page = 0;
    bool ended = false;
    std::uint64_t next = 0;
    // By page, then in the order they came.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::function<void()>> waiting;
  };
  void run_before(std::uint64_t page, bool all);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora::fw

// A responder that records each answer as "ok:<json>" or "err:<text>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "framework/ipc/invoke.hpp"
#include "support/deadlines.hpp"

namespace velmora::testing {

class Recorder : public fw::Responder {
 public:
  void resolve(nlohmann::json v) override { add("ok:" + v.dump()); }
  void reject(std::string text) override { add("err:" + text); }

  // The answers so far.
  std::vector<std::string> taken() {
    std::lock_guard l(mu_);
    return answers_;
  }
  // The first answer, waiting at most five seconds for it (longer under sanitizers).
  std::string wait() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(5 * kDeadlineScale),
                      [&] { return !answers_.empty(); }))
      return "(no answer)";
    return answers_.front();
  }

 private:
  void add(std::string a) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> answers_;
};

}  // namespace velmora::testing

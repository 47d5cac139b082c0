#include "framework/ipc/channel_queue.hpp"

#include <utility>

namespace velmora::fw {

ChannelQueue::Pushed ChannelQueue::push(const SenderPtr& sender, std::uint64_t page,
                                        std::atomic<std::uint32_t>& next_index,
                                        std::vector<std::uint8_t> bytes) {
  const std::size_t size = cost(bytes);
  std::unique_lock lock(mu_);
  auto fits = [&] {
    return sender->queued_ == 0 || sender->queued_ + size <= limits_.channel_bytes;
  };
  while (!shut_ && page_ == page && !fits()) {
    if (sender->stopped_) return Pushed::Stopped;
    ++waiting_;
    room_.wait(lock);
    --waiting_;
  }
  if (shut_ || page_ != page) return Pushed::Gone;
  std::uint32_t index = next_index.fetch_add(1);
  sender->queued_ += size;
  queued_ += size;
  queue_.push_back(Entry{Message{sender->channel_, index, std::move(bytes)}, sender});
  if (told_) return Pushed::Queued;
  told_ = true;
  return Pushed::QueuedFirst;
}

ChannelQueue::Batch ChannelQueue::take() {
  Batch batch;
  std::lock_guard lock(mu_);
  std::size_t handed = 0;
  while (!queue_.empty()) {
    Entry& e = queue_.front();
    const std::size_t size = cost(e.message.bytes);
    if (!batch.messages.empty() && handed + size > limits_.batch_bytes) break;
    handed += size;
    e.sender->queued_ -= size;
    queued_ -= size;
    batch.messages.push_back(std::move(e.message));
    queue_.pop_front();
  }
  batch.more = !queue_.empty();
  // Whatever is queued from now on is told of again: should the page's
  // collection of `more` fail, the next message still reaches it.
  told_ = false;
  if (waiting_ > 0 && !batch.messages.empty()) room_.notify_all();
  return batch;
}

std::deque<ChannelQueue::Entry> ChannelQueue::drop_all_locked() {
  for (auto& e : queue_) e.sender->queued_ -= cost(e.message.bytes);
  queued_ = 0;
  told_ = false;
  room_.notify_all();
  return std::exchange(queue_, {});
}

void ChannelQueue::new_page(std::uint64_t page) {
  std::deque<Entry> dropped;  // freed once the lock is released
  std::lock_guard lock(mu_);
  page_ = page;
  dropped = drop_all_locked();
}

void ChannelQueue::shut() {
  std::deque<Entry> dropped;
  std::lock_guard lock(mu_);
  shut_ = true;
  dropped = drop_all_locked();
}

void ChannelQueue::stop(Sender& sender) {
  std::lock_guard lock(mu_);
  sender.stopped_ = true;
  room_.notify_all();
}

std::size_t ChannelQueue::queued_bytes() const {
  std::lock_guard lock(mu_);
  return queued_;
}

}  // namespace velmora::fw

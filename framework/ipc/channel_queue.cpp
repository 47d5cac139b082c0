#include "framework/ipc/channel_queue.hpp"

#include <algorithm>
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
  const std::size_t whole = bytes.size();
  queue_.push_back(Entry{Message{sender->channel_, index, std::move(bytes), 0, whole}, sender});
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
    Message& m = e.message;
    const std::size_t rest = m.size - m.offset + kChannelMessageCost;
    if (handed + rest > limits_.batch_bytes) {
      if (!batch.messages.empty()) break;
      // The next piece of a message larger than a batch; it stays queued until
      // its last piece is taken.
      const std::size_t piece =
          std::min(m.size - m.offset,
                   std::max(limits_.batch_bytes, kChannelMessageCost + 1) - kChannelMessageCost);
      const auto from = m.bytes.begin() + std::ptrdiff_t(m.offset);
      batch.messages.push_back(
          Message{m.channel, m.index, std::vector<std::uint8_t>(from, from + std::ptrdiff_t(piece)),
                  m.offset, m.size});
      m.offset += piece;
      break;
    }
    handed += rest;
    const std::size_t size = cost(m.bytes);
    e.sender->queued_ -= size;
    queued_ -= size;
    if (m.offset > 0) m.bytes.erase(m.bytes.begin(), m.bytes.begin() + std::ptrdiff_t(m.offset));
    batch.messages.push_back(std::move(m));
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

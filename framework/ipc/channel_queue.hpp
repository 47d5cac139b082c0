// The binary channel messages of one web view that wait for its page to
// collect them. What one channel may hold queued is bounded: a sender waits
// while its channel is full, so a producer faster than the page is held back
// instead of buffered. The page collects in batches of bounded size; a message
// larger than a batch goes out in pieces, one batch each, in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::fw {

// What one channel may hold queued, in bytes: each message counts its bytes
// and kChannelMessageCost for its bookkeeping. A message larger than this is
// still taken when the channel holds nothing else.
inline constexpr std::size_t kChannelQueueBytes = std::size_t(16) << 20;
// What one collection hands over at most, in bytes: whole messages, or one
// piece of a larger one.
inline constexpr std::size_t kChannelBatchBytes = std::size_t(4) << 20;
inline constexpr std::size_t kChannelMessageCost = 64;

class ChannelQueue {
 public:
  struct Limits {
    std::size_t channel_bytes = kChannelQueueBytes;
    std::size_t batch_bytes = kChannelBatchBytes;
  };

  // A message, or one piece of it: `bytes` starts at `offset` of the message,
  // which is `size` bytes long.
  struct Message {
    std::uint32_t channel = 0;
    std::uint32_t index = 0;
    std::vector<std::uint8_t> bytes;
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  // One sending end of a channel: what it holds queued and whether its waits
  // were ended. Its fields are the queue's to touch, under its lock.
  class Sender {
   public:
    explicit Sender(std::uint32_t channel) : channel_(channel) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

   private:
    friend class ChannelQueue;
    const std::uint32_t channel_;
    std::size_t queued_ = 0;
    bool stopped_ = false;
  };
  using SenderPtr = std::shared_ptr<Sender>;

  enum class Pushed {
    Queued,       // queued behind others the page has been told of
    QueuedFirst,  // queued, and the first since the page last collected: tell the page
    Gone,         // the page is not `page` any more, or the web view is gone
    Stopped,      // the sender was stopped while the message had to wait
  };

  struct Batch {
    std::vector<Message> messages;
    bool more = false;  // messages remain queued
  };

  ChannelQueue() : ChannelQueue(Limits{}) {}
  explicit ChannelQueue(Limits limits) : limits_(limits) {}
  ChannelQueue(const ChannelQueue&) = delete;
  ChannelQueue& operator=(const ChannelQueue&) = delete;

  // Queues `bytes` for the page `page` with the next index from `next_index`,
  // which is taken only once the message is queued. While the sender holds
  // messages and this one would take it past its bound, waits for the page to
  // collect; the wait ends when the page changes or goes (Gone) or the sender
  // is stopped (Stopped). A message that fits is queued even after a stop.
  Pushed push(const SenderPtr& sender, std::uint64_t page, std::atomic<std::uint32_t>& next_index,
              std::vector<std::uint8_t> bytes);

  // The oldest messages, in order, up to the batch bound; when the oldest
  // message left is larger than a batch, the next piece of it alone. Wakes the
  // senders that have room again.
  Batch take();

  // A new page: the messages queued for the former one are dropped and its
  // senders' waits end.
  void new_page(std::uint64_t page);

  // The web view is gone: everything is dropped, every wait ends, and every
  // later push fails.
  void shut();

  // Ends the sender's waits, now and later.
  void stop(Sender& sender);

  // Bytes queued in all, as counted against the bounds.
  std::size_t queued_bytes() const;

 private:
  struct Entry {
    Message message;  // whole; `offset` is how much of it was handed over
    SenderPtr sender;
  };

  static std::size_t cost(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() + kChannelMessageCost;
  }
  // Empties the queue; the entries are handed back to be freed outside the lock.
  std::deque<Entry> drop_all_locked();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<Entry> queue_;
  std::size_t queued_ = 0;
  std::size_t waiting_ = 0;  // senders waiting for room
  std::uint64_t page_ = 0;
  bool told_ = false;  // the page was told of what is queued
  bool shut_ = false;
};

}  // namespace velmora::fw

// The binary channel messages of one web view that wait for its page to
// collect them. What the view holds for its page, across all its channels, is
// bounded: a shared room for messages, and beside it room for one message at
// a time that does not fit there (up to the largest message a channel may
// send). A sender holds room before it makes a message and waits while there
// is none, so a producer faster than the page is held back instead of
// buffered. The page collects in batches of bounded size, taking from the
// channels in turn: one message, or one piece of a message larger than a
// batch, from each channel that has something waiting, round after round.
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

// What the channels of one web view may hold queued or held for messages
// being made, in bytes: each message counts its bytes and kChannelMessageCost
// for its bookkeeping.
inline constexpr std::size_t kViewQueueBytes = std::size_t(16) << 20;
// The one message at a time that does not fit the shared room may be this
// large, bookkeeping included: a 64 MiB payload and its command.
inline constexpr std::size_t kLargeMessageBytes = (std::size_t(64) << 20) + (std::size_t(64) << 10);
// What one collection hands over at most, in bytes: whole messages, or one
// piece of a larger one.
inline constexpr std::size_t kChannelBatchBytes = std::size_t(4) << 20;
inline constexpr std::size_t kChannelMessageCost = 64;

class ChannelQueue {
 public:
  struct Limits {
    std::size_t view_bytes = kViewQueueBytes;
    std::size_t large_bytes = kLargeMessageBytes;
    std::size_t batch_bytes = kChannelBatchBytes;
  };

  // A message, or one piece of it: `bytes` starts at `offset` of the message,
  // which is `size` bytes long. With `dropped` above 0 it is no message but
  // the news that the channel's messages `index` to `index + dropped - 1`
  // were dropped (the page closed the channel); `bytes` is then empty.
  struct Message {
    std::uint32_t channel = 0;
    std::uint32_t index = 0;
    std::vector<std::uint8_t> bytes;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::uint32_t dropped = 0;
  };

 private:
  struct Entry {
    Message message;  // whole; `offset` is how much of it was handed over
    bool large = false;  // in the room beside the shared one
  };

 public:
  // One sending end of a channel: what it holds queued and held, and whether
  // its waits were ended. Its fields are the queue's to touch, under its lock.
  class Sender {
   public:
    explicit Sender(std::uint32_t channel) : channel_(channel) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

   private:
    friend class ChannelQueue;
    const std::uint32_t channel_;
    std::deque<Entry> queue_;
    std::size_t held_ = 0;       // room held for the next message
    bool held_large_ = false;    // ... in the room beside the shared one
    bool in_turn_ = false;       // among the channels the page takes from
    bool stopped_ = false;
    bool discarded_ = false;
  };
  using SenderPtr = std::shared_ptr<Sender>;

  enum class Pushed {
    Queued,       // queued behind others the page has been told of
    QueuedFirst,  // queued, and the first since the page last collected: tell the page
    Gone,         // the page is not `page` any more, or the web view is gone
    Stopped,      // the sender was stopped while the message had to wait, or discarded
    TooLarge,     // larger than any message the view may hold
  };

  enum class Held {
    Held,      // the room is held for the sender's next message
    Busy,      // no room now (try_grow only); what was held stays held
    Gone,      // as for Pushed
    Stopped,   // as for Pushed
    TooLarge,  // as for Pushed
  };

  struct Batch {
    std::vector<Message> messages;
    bool more = false;  // messages remain queued
  };

  ChannelQueue() : ChannelQueue(Limits{}) {}
  explicit ChannelQueue(Limits limits) : limits_(limits) {}
  ChannelQueue(const ChannelQueue&) = delete;
  ChannelQueue& operator=(const ChannelQueue&) = delete;

  // Holds room for the sender's next message of up to `bytes` bytes: lets go
  // of what the sender held, then waits until the view has the room. The wait
  // ends when the page changes or goes (Gone) or the sender is stopped
  // (Stopped); room that is there at once is held even after a stop.
  Held reserve(const SenderPtr& sender, std::uint64_t page, std::size_t bytes);

  // Grows the room the sender holds to `bytes` when the view has it now;
  // Busy, and nothing changes, when it has not.
  Held try_grow(const SenderPtr& sender, std::uint64_t page, std::size_t bytes);

  // Lets go of the room the sender holds.
  void release(Sender& sender);

  // Queues `bytes` for the page `page` with the next index from `next_index`,
  // which is taken only once the message is queued. The message takes the
  // room the sender holds; when that is too little, it is let go and the
  // message waits for room as `reserve` does.
  Pushed push(const SenderPtr& sender, std::uint64_t page, std::atomic<std::uint32_t>& next_index,
              std::vector<std::uint8_t> bytes);

  // Up to the batch bound, from the channels in turn: the next message of
  // each channel with messages, round after round. When a channel's next
  // message does not fit what is left, the other channels' next messages that
  // fit go first, then a piece of it fills the rest. News of dropped messages
  // comes first. Wakes the senders waiting for room.
  Batch take();

  // A new page: the messages queued for the former one are dropped and its
  // senders' waits end.
  void new_page(std::uint64_t page);

  // The web view is gone: everything is dropped, every wait ends, and every
  // later push fails.
  void shut();

  // Ends the sender's waits, now and later.
  void stop(Sender& sender);

  // The page closed the channel: its queued messages are dropped (the next
  // batch tells the page which), its waits end and it queues nothing more.
  // True when the page is to be told that something waits.
  bool discard(Sender& sender);

  // Bytes queued in all, as counted against the bounds.
  std::size_t queued_bytes() const;
  // Bytes queued or held for messages being made, in the shared room and
  // beside it.
  std::size_t held_bytes() const;

 private:
  static std::size_t cost(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() + kChannelMessageCost;
  }
  bool grant_locked(Sender& s, std::size_t to);
  void release_locked(Sender& s);
  void free_entry_locked(const Entry& e);
  // Moves the sender's next message, or what is left of it, into the batch.
  void take_whole_locked(Sender& s, Batch& batch);
  Held wait_locked(std::unique_lock<std::mutex>& lock, Sender& s, std::uint64_t page,
                   std::size_t to);
  // Empties every channel's queue; the entries are handed back to be freed
  // outside the lock.
  std::vector<std::deque<Entry>> drop_all_locked();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<SenderPtr> turns_;  // channels with queued messages, the next to take from first
  struct Dropped {
    std::uint32_t channel, first, count;
  };
  std::vector<Dropped> dropped_;  // news for the page
  std::size_t shared_ = 0;        // queued or held in the shared room
  std::size_t large_ = 0;         // queued or held beside it
  bool large_taken_ = false;
  std::size_t queued_ = 0;
  std::size_t waiting_ = 0;  // senders waiting for room
  std::uint64_t page_ = 0;
  bool told_ = false;  // the page was told of what is queued
  bool shut_ = false;
};

}  // namespace velmora::fw

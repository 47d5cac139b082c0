/*
 * Queues binary messages from many channel senders to one page within byte budgets. A sender first
 * holds room (through reserve, try_grow or inside push), and push turns that room into a queued
 * entry. On the collecting side, take hands out entries round-robin over the senders in turns_,
 * splitting a message into pieces when it does not fit a batch. Room comes either from a shared
 * pool bounded by limits_.view_bytes or from a single large slot that one holder at a time uses.
 * All state is under mu_, and waiters sleep on room_. new_page and shut drop every queued entry,
 * and callers naming an older page see Gone.
 */
#include "framework/ipc/channel_queue.hpp"

#include <algorithm>
#include <utility>

namespace velmora::fw {

// Room for `to` bytes in all for the sender's next message: in the shared
// room while it fits there, else beside it when nobody else is there.
bool ChannelQueue::grant_locked(Sender& s, std::size_t to) {
  // Only ever grows a hold: a request at or below what is already held changes nothing.
  if (to <= s.held_) return true;
  // A holder of the large slot grows within it. Callers have already checked `to` against
  // limits_.large_bytes.
  if (s.held_large_) {
    large_ += to - s.held_;
    s.held_ = to;
    return true;
  }
  // For example, with view_bytes 1000, shared_ 900 of which this sender holds 100, and `to` 150:
  // 900 - 100 + 150 = 950 fits, and shared_ becomes 950.
  if (shared_ - s.held_ + to <= limits_.view_bytes) {
    shared_ += to - s.held_;
    s.held_ = to;
    return true;
  }
  // Moving to the large slot gives the sender's share of the shared pool back first.
  if (large_taken_) return false;
  shared_ -= s.held_;
  large_taken_ = true;
  large_ = to;
  s.held_ = to;
  s.held_large_ = true;
  return true;
}

void ChannelQueue::release_locked(Sender& s) {
  // When nothing is held there is nothing to free and no reason to wake waiters.
  if (s.held_ == 0 && !s.held_large_) return;
  if (s.held_large_) {
    large_ -= s.held_;
    // Clearing large_taken_ lets another sender claim the large slot.
    large_taken_ = false;
  } else {
    shared_ -= s.held_;
  }
  s.held_ = 0;
  s.held_large_ = false;
  if (waiting_ > 0) room_.notify_all();
}

void ChannelQueue::free_entry_locked(const Entry& e) {
  // take_whole_locked calls this before trimming the bytes, so the cost matches what push charged.
  const std::size_t size = cost(e.message.bytes);
  queued_ -= size;
  if (e.large) {
    large_ -= size;
    large_taken_ = false;
  } else {
    shared_ -= size;
  }
}

ChannelQueue::Held ChannelQueue::wait_locked(std::unique_lock<std::mutex>& lock, Sender& s,
                                             std::uint64_t page, std::size_t to) {
  // Whatever the sender held goes back before the new amount is sought, so a sender never waits on
  // its own room.
  release_locked(s);
  // A size above the large limit could never be granted, so it fails without waiting.
  if (to > limits_.large_bytes) return Held::TooLarge;
  for (;;) {
    // The checks rerun after each wake-up. A stopped sender still gets room that is free now and
    // fails only where it would have to wait.
    if (shut_ || page_ != page) return Held::Gone;
    if (s.discarded_) return Held::Stopped;
    if (grant_locked(s, to)) return Held::Held;
    if (s.stopped_) return Held::Stopped;
    // waiting_ counts sleepers so that releases skip notify_all when nobody waits.
    ++waiting_;
    room_.wait(lock);
    --waiting_;
  }
}

ChannelQueue::Held ChannelQueue::reserve(const SenderPtr& sender, std::uint64_t page,
                                         std::size_t bytes) {
  std::unique_lock lock(mu_);
  // kChannelMessageCost, a per-message charge, is added to the payload size.
  return wait_locked(lock, *sender, page, bytes + kChannelMessageCost);
}

ChannelQueue::Held ChannelQueue::try_grow(const SenderPtr& sender, std::uint64_t page,
                                          std::size_t bytes) {
  const std::size_t to = bytes + kChannelMessageCost;
  std::lock_guard lock(mu_);
  if (shut_ || page_ != page) return Held::Gone;
  if (sender->discarded_) return Held::Stopped;
  if (to > limits_.large_bytes) return Held::TooLarge;
  // Busy leaves the existing hold in place, unlike reserve, which releases it first.
  return grant_locked(*sender, to) ? Held::Held : Held::Busy;
}

void ChannelQueue::release(Sender& sender) {
  std::lock_guard lock(mu_);
  release_locked(sender);
}

ChannelQueue::Pushed ChannelQueue::push(const SenderPtr& sender, std::uint64_t page,
                                        std::atomic<std::uint32_t>& next_index,
                                        std::vector<std::uint8_t> bytes) {
  Sender& s = *sender;
  const std::size_t size = cost(bytes);
  std::unique_lock lock(mu_);
  // When the sender already holds enough room, no wait happens.
  if (size > s.held_) {
    switch (wait_locked(lock, s, page, size)) {
      case Held::Held:
      case Held::Busy:
        break;
      case Held::Gone:
        return Pushed::Gone;
      case Held::Stopped:
        return Pushed::Stopped;
      case Held::TooLarge:
        return Pushed::TooLarge;
    }
  }
  // Checked again because the page may have changed or the sender been discarded while no wait
  // ran.
  if (shut_ || page_ != page || s.discarded_) {
    const bool gone = shut_ || page_ != page;
    release_locked(s);
    return gone ? Pushed::Gone : Pushed::Stopped;
  }
  // The message keeps `size` of the room held; the rest goes back.
  const bool large = s.held_large_;
  (large ? large_ : shared_) -= s.held_ - size;
  // For example, holding 5000 for a message costing 3000 returns 2000 to its pool and wakes any
  // waiters.
  const bool freed = s.held_ > size;
  s.held_ = 0;
  s.held_large_ = false;
  queued_ += size;
  std::uint32_t index = next_index.fetch_add(1);
  const std::size_t whole = bytes.size();
  // Each entry records whether its room is large so that free_entry_locked returns it to the right
  // pool.
  s.queue_.push_back(Entry{Message{s.channel_, index, std::move(bytes), 0, whole, 0}, large});
  // A sender sits in turns_ at most once, however many entries it has queued.
  if (!s.in_turn_) {
    s.in_turn_ = true;
    turns_.push_back(sender);
  }
  if (freed && waiting_ > 0) room_.notify_all();
  // QueuedFirst is returned only to the first push since the last take, so the page is told once.
  if (told_) return Pushed::Queued;
  told_ = true;
  return Pushed::QueuedFirst;
}

void ChannelQueue::take_whole_locked(Sender& s, Batch& batch) {
  Entry& e = s.queue_.front();
  Message& m = e.message;
  free_entry_locked(e);
  if (m.offset > 0) m.bytes.erase(m.bytes.begin(), m.bytes.begin() + std::ptrdiff_t(m.offset));
  batch.messages.push_back(std::move(m));
  s.queue_.pop_front();
}

ChannelQueue::Batch ChannelQueue::take() {
  Batch batch;
  std::lock_guard lock(mu_);
  // Runs of dropped messages go first, as empty messages that carry only their count.
  for (const auto& d : dropped_)
    batch.messages.push_back(Message{d.channel, d.first, {}, 0, 0, d.count});
  dropped_.clear();
  const std::size_t bound = limits_.batch_bytes;
  auto rest_of = [](const Sender& s) {
    const Message& m = s.queue_.front().message;
    return m.size - m.offset + kChannelMessageCost;
  };
  std::size_t handed = 0;
  while (!turns_.empty()) {
    SenderPtr s = turns_.front();
    // A message whose remainder fits the batch goes whole, and its sender moves to the back of
    // turns_ if more remain.
    if (handed + rest_of(*s) <= bound) {
      handed += rest_of(*s);
      take_whole_locked(*s, batch);
      turns_.pop_front();
      if (s->queue_.empty())
        s->in_turn_ = false;
      else
        turns_.push_back(std::move(s));
      continue;
    }
    // The next message does not fit what is left of the batch. The other
    // channels' next messages that fit go first, one each; then a piece of
    // this one fills the rest, when that is the whole batch or a fair part
    // of it. Its channel keeps its turn until a piece of it has gone.
    for (auto it = turns_.begin() + 1; it != turns_.end();) {
      Sender& o = **it;
      if (handed + rest_of(o) > bound) {
        ++it;
        continue;
      }
      handed += rest_of(o);
      take_whole_locked(o, batch);
      if (o.queue_.empty()) {
        o.in_turn_ = false;
        it = turns_.erase(it);
      } else {
        ++it;
      }
    }
    const std::size_t room = bound > handed + kChannelMessageCost ? bound - handed - kChannelMessageCost : 0;
    // When handed is 0, even a message larger than the batch still moves a piece forward.
    // Otherwise a piece goes only if at least a quarter of the bound is left, for example 250 of
    // 1000.
    if (room > 0 && (handed == 0 || room >= bound / 4)) {
      Message& m = s->queue_.front().message;
      const std::size_t piece = std::min(m.size - m.offset, room);
      const auto from = m.bytes.begin() + std::ptrdiff_t(m.offset);
      batch.messages.push_back(Message{m.channel, m.index,
                                       std::vector<std::uint8_t>(from, from + std::ptrdiff_t(piece)),
                                       m.offset, m.size, 0});
      m.offset += piece;
      // The split sender loses its turn only once its piece has gone, and then moves to the back.
      turns_.pop_front();
      turns_.push_back(std::move(s));
    }
    // At most one split happens per batch, and the batch ends there.
    break;
  }
  batch.more = !turns_.empty();
  // Whatever is queued from now on is told of again: should the page's
  // collection of `more` fail, the next message still reaches it.
  told_ = false;
  // A batch that took entries freed room, so waiters may now get some.
  if (waiting_ > 0 && !batch.messages.empty()) room_.notify_all();
  return batch;
}

// The queues are returned so that their bytes are freed after the caller releases the lock. Stale
// drop notices are cleared with them.
std::vector<std::deque<ChannelQueue::Entry>> ChannelQueue::drop_all_locked() {
  std::vector<std::deque<Entry>> dropped;
  for (auto& s : turns_) {
    for (auto& e : s->queue_) free_entry_locked(e);
    s->in_turn_ = false;
    dropped.push_back(std::exchange(s->queue_, {}));
  }
  turns_.clear();
  dropped_.clear();
  told_ = false;
  // Wakes every waiter so that each sees Gone or its new state.
  room_.notify_all();
  return dropped;
}

void ChannelQueue::new_page(std::uint64_t page) {
  std::vector<std::deque<Entry>> dropped;  // freed once the lock is released
  std::lock_guard lock(mu_);
  page_ = page;
  dropped = drop_all_locked();
}

void ChannelQueue::shut() {
  std::vector<std::deque<Entry>> dropped;
  std::lock_guard lock(mu_);
  shut_ = true;
  dropped = drop_all_locked();
}

void ChannelQueue::stop(Sender& sender) {
  std::lock_guard lock(mu_);
  // Stopping only ends waits: the entries already queued still reach the page.
  sender.stopped_ = true;
  room_.notify_all();
}

bool ChannelQueue::discard(Sender& sender) {
  std::deque<Entry> dropped;
  std::lock_guard lock(mu_);
  sender.stopped_ = true;
  sender.discarded_ = true;
  room_.notify_all();
  // Returns whether the caller must tell the page. Consecutive indexes coalesce, so drops 4, 5 and
  // 6 on one channel become one run of 3.
  if (sender.queue_.empty()) return false;
  for (auto& e : sender.queue_) {
    free_entry_locked(e);
    const std::uint32_t index = e.message.index;
    if (!dropped_.empty() && dropped_.back().channel == sender.channel_ &&
        dropped_.back().first + dropped_.back().count == index)
      ++dropped_.back().count;
    else
      dropped_.push_back(Dropped{sender.channel_, index, 1});
  }
  dropped = std::exchange(sender.queue_, {});
  sender.in_turn_ = false;
  // A non-empty queue means the sender is in turns_, so the search finds it.
  turns_.erase(std::find_if(turns_.begin(), turns_.end(),
                            [&](const SenderPtr& s) { return s.get() == &sender; }));
  if (told_) return false;
  told_ = true;
  return true;
}

std::size_t ChannelQueue::queued_bytes() const {
  std::lock_guard lock(mu_);
  return queued_;
}

std::size_t ChannelQueue::held_bytes() const {
  std::lock_guard lock(mu_);
  // Queued entries keep their room, so this includes them as well as holds not yet pushed.
  return shared_ + large_;
}

}  // namespace velmora::fw

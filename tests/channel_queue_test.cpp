// The queue of binary channel messages waiting for a page: order, turns across
// channels, the one bound of the web view, room held before a message is
// made, batches, dropped messages of a closed channel, and the waits that end
// when the page changes or goes or the sender is stopped.
#include "framework/ipc/channel_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/deadlines.hpp"

using namespace velmora::fw;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Pushed = ChannelQueue::Pushed;
using Held = ChannelQueue::Held;

namespace {

constexpr auto kWait = 10s * velmora::testing::kDeadlineScale;

// Bytes whose first byte tells them apart.
Bytes payload(std::uint8_t tag, std::size_t size) {
  Bytes b(size, 0x5A);
  if (size > 0) b[0] = tag;
  return b;
}

// One channel's sending end with its index counter, as a channel object holds them.
struct End {
  explicit End(std::uint32_t channel) : sender(std::make_shared<ChannelQueue::Sender>(channel)) {}
  ChannelQueue::SenderPtr sender;
  std::atomic<std::uint32_t> next{0};
};

// A push on a thread of its own, which may wait.
std::future<Pushed> push_async(ChannelQueue& q, End& end, std::uint64_t page, Bytes bytes) {
  return std::async(std::launch::async, [&q, &end, page, bytes = std::move(bytes)]() mutable {
    return q.push(end.sender, page, end.next, std::move(bytes));
  });
}

std::future<Held> reserve_async(ChannelQueue& q, End& end, std::uint64_t page, std::size_t bytes) {
  return std::async(std::launch::async,
                    [&q, &end, page, bytes] { return q.reserve(end.sender, page, bytes); });
}

// True when the call is still waiting a while after it began; a call that
// ended says it did not wait.
template <class T>
bool still_waiting(std::future<T>& f) {
  return f.wait_for(100ms) == std::future_status::timeout;
}

constexpr std::size_t kCost = kChannelMessageCost;

// What the page makes of the batches it collects: the messages, whole, with
// every piece checked to follow the one before of its channel, and the
// indices it was told were dropped.
struct Page {
  struct Whole {
    std::uint32_t channel, index;
    Bytes bytes;
  };
  std::vector<Whole> messages;
  std::map<std::uint32_t, Whole> partial;  // by channel
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped;  // (channel, index)

  // Takes one batch; false when it was empty.
  bool collect(ChannelQueue& q, std::size_t batch_bytes) { return feed(q.take(), batch_bytes); }

  bool feed(ChannelQueue::Batch batch, std::size_t batch_bytes) {
    std::size_t counted = 0;
    for (auto& m : batch.messages) {
      if (m.dropped > 0) {
        EXPECT_TRUE(m.bytes.empty());
        for (std::uint32_t i = 0; i < m.dropped; ++i) dropped.emplace_back(m.channel, m.index + i);
        auto p = partial.find(m.channel);
        if (p != partial.end() && p->second.index - m.index < m.dropped) partial.erase(p);
        continue;
      }
      counted += m.bytes.size() + kCost;
      if (m.offset == 0 && m.bytes.size() == m.size) {
        EXPECT_FALSE(partial.count(m.channel)) << "a message came between the pieces of another";
        messages.push_back({m.channel, m.index, std::move(m.bytes)});
        continue;
      }
      if (m.offset == 0) partial[m.channel] = Whole{m.channel, m.index, {}};
      auto p = partial.find(m.channel);
      EXPECT_TRUE(p != partial.end() && p->second.index == m.index &&
                  p->second.bytes.size() == m.offset)
          << "a piece out of turn";
      if (p == partial.end()) continue;
      p->second.bytes.insert(p->second.bytes.end(), m.bytes.begin(), m.bytes.end());
      if (p->second.bytes.size() == m.size) {
        messages.push_back(std::move(p->second));
        partial.erase(p);
      }
    }
    EXPECT_LE(counted, batch_bytes);
    return !batch.messages.empty();
  }
};

TEST(ChannelQueue, KeepsOrderAndTellsThePageOnce) {
  ChannelQueue q;
  End a(1), b(2);
  a.next = 5;  // indices carry on from the channel's counter, shared with its JSON messages
  EXPECT_EQ(q.push(a.sender, 0, a.next, payload(1, 10)), Pushed::QueuedFirst);
  EXPECT_EQ(q.push(b.sender, 0, b.next, payload(2, 0)), Pushed::Queued);
  EXPECT_EQ(q.push(a.sender, 0, a.next, payload(3, 3)), Pushed::Queued);
  EXPECT_EQ(q.queued_bytes(), 13 + 3 * kCost);

  auto batch = q.take();
  EXPECT_FALSE(batch.more);
  ASSERT_EQ(batch.messages.size(), 3u);
  struct Want {
    std::uint32_t channel, index;
    Bytes bytes;
  } want[] = {{1, 5, payload(1, 10)}, {2, 0, {}}, {1, 6, payload(3, 3)}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batch.messages[i].channel, want[i].channel) << i;
    EXPECT_EQ(batch.messages[i].index, want[i].index) << i;
    EXPECT_EQ(batch.messages[i].bytes, want[i].bytes) << i;
  }
  EXPECT_EQ(q.queued_bytes(), 0u);
  EXPECT_EQ(q.held_bytes(), 0u);
  EXPECT_TRUE(q.take().messages.empty());
  // After a collection the page is told of the next message again.
  EXPECT_EQ(q.push(b.sender, 0, b.next, payload(4, 1)), Pushed::QueuedFirst);
}

// A batch holds whole messages up to its bound, taken from the channels in
// turn; a message larger than what is left of a batch goes in pieces, and the
// other channels' messages go between its pieces.
TEST(ChannelQueue, ChannelsTakeTurnsAndLargeMessagesGoInPieces) {
  ChannelQueue q({/*view_bytes=*/1 << 20, /*large_bytes=*/1 << 20, /*batch_bytes=*/1000});
  End a(1), b(2), c(3);
  struct Push {
    End* end;
    std::size_t size;
  } pushes[] = {{&a, 400}, {&b, 10}, {&a, 400}, {&c, 2000}, {&a, 400}, {&b, 10}, {&a, 5000}};
  for (std::size_t i = 0; i < std::size(pushes); ++i)
    ASSERT_NE(q.push(pushes[i].end->sender, 0, pushes[i].end->next,
                     payload(std::uint8_t(i), pushes[i].size)),
              Pushed::Gone);
  // Each batch: the (channel, offset, size) of what it holds.
  using Piece = std::tuple<std::uint32_t, std::size_t, std::size_t>;
  std::vector<std::vector<Piece>> batches;
  std::vector<bool> more;
  Page page;
  for (;;) {
    auto batch = q.take();
    if (batch.messages.empty()) break;
    batches.emplace_back();
    for (auto& m : batch.messages) batches.back().emplace_back(m.channel, m.offset, m.bytes.size());
    more.push_back(batch.more);
    page.feed(std::move(batch), 1000);
  }
  // A channel whose next message does not fit lets the others' that fit go
  // first, then a piece of it fills the rest when that is a fair part of a
  // batch; it keeps its turn until a piece of it went.
  EXPECT_EQ(batches, (std::vector<std::vector<Piece>>{{{1, 0, 400}, {2, 0, 10}, {2, 0, 10}, {3, 0, 324}},
                                                      {{1, 0, 400}, {1, 0, 400}},
                                                      {{3, 324, 936}},
                                                      {{3, 1260, 740}},
                                                      {{1, 0, 936}},
                                                      {{1, 936, 936}},
                                                      {{1, 1872, 936}},
                                                      {{1, 2808, 936}},
                                                      {{1, 3744, 936}},
                                                      {{1, 4680, 320}}}));
  std::vector<bool> want_more(batches.size(), true);
  want_more.back() = false;
  EXPECT_EQ(more, want_more);
  // Every message whole, and each channel's in the order it was sent.
  ASSERT_EQ(page.messages.size(), std::size(pushes));
  std::map<std::uint32_t, std::vector<std::uint8_t>> tags;
  for (auto& m : page.messages) {
    ASSERT_FALSE(m.bytes.empty());
    const auto& p = pushes[m.bytes[0]];
    EXPECT_EQ(m.bytes, payload(m.bytes[0], p.size));
    EXPECT_EQ(m.channel, p.end->sender == a.sender ? 1u : p.end->sender == b.sender ? 2u : 3u);
    tags[m.channel].push_back(m.bytes[0]);
  }
  EXPECT_EQ(tags[1], (std::vector<std::uint8_t>{0, 2, 4, 6}));
  EXPECT_EQ(tags[2], (std::vector<std::uint8_t>{1, 5}));
  // The large messages counted until their last pieces went.
  EXPECT_EQ(q.queued_bytes(), 0u);
  EXPECT_EQ(q.held_bytes(), 0u);
}

// A channel that floods with messages of many batches each does not delay
// another channel's message past the next batch, however much it has queued.
TEST(ChannelQueue, AFloodDelaysAQuietChannelByOneBatch) {
  const std::size_t batch = 1000 + kCost;
  ChannelQueue q({/*view_bytes=*/1 << 20, /*large_bytes=*/1 << 20, batch});
  End flood(1), quiet(2);
  for (std::uint8_t i = 0; i < 20; ++i)
    ASSERT_NE(q.push(flood.sender, 0, flood.next, payload(i, 10 * batch)), Pushed::Gone);
  Page page;
  for (std::uint8_t round = 0; round < 5; ++round) {
    ASSERT_NE(q.push(quiet.sender, 0, quiet.next, payload(100 + round, 10)), Pushed::Gone);
    int batches = 0;
    auto has_quiet = [&] {
      for (auto& m : page.messages)
        if (m.channel == 2 && m.bytes[0] == 100 + round) return true;
      return false;
    };
    while (!has_quiet()) {
      ASSERT_TRUE(page.collect(q, batch));
      ++batches;
    }
    EXPECT_EQ(batches, 1) << "round " << int(round);
  }
  // Control: the flood's messages all arrive, whole and in order.
  while (page.collect(q, batch)) {
  }
  std::vector<std::uint8_t> flood_tags;
  for (auto& m : page.messages) {
    if (m.channel != 1) continue;
    EXPECT_EQ(m.bytes, payload(m.bytes[0], 10 * batch));
    flood_tags.push_back(m.bytes[0]);
  }
  ASSERT_EQ(flood_tags.size(), 20u);
  for (std::uint8_t i = 0; i < 20; ++i) EXPECT_EQ(flood_tags[i], i);
}

// All channels of the view share one bound: once it is full a sender of any
// channel waits, one message collected makes room for one more, and a message
// larger than the shared room goes beside it, one at a time, while small
// messages go on.
TEST(ChannelQueue, TheChannelsOfAViewShareOneBound) {
  const std::size_t one = 1000 + kCost;
  const std::size_t view = 4 * one;
  const std::size_t large = 3 * view;
  ChannelQueue q({view, large, /*batch_bytes=*/one});
  End a(1), b(2), c(3), d(4), e(5), f(6);
  for (std::uint8_t i = 0; i < 2; ++i) {
    ASSERT_NE(q.push(a.sender, 0, a.next, payload(i, 1000)), Pushed::Gone);
    ASSERT_NE(q.push(b.sender, 0, b.next, payload(i, 1000)), Pushed::Gone);
  }
  EXPECT_EQ(q.held_bytes(), view);
  // A message larger than the shared room goes beside it at once.
  EXPECT_NE(q.push(d.sender, 0, d.next, payload(7, large - kCost)), Pushed::Gone);
  EXPECT_EQ(q.held_bytes(), view + large);

  // A third channel waits: the bound is the view's, not each channel's.
  auto waiting = push_async(q, c, 0, payload(9, 1000));
  EXPECT_TRUE(still_waiting(waiting));
  EXPECT_EQ(c.next.load(), 0u);  // no index is taken while it waits
  // A second large message waits until the first one's last piece is collected.
  auto second_large = push_async(q, e, 0, payload(8, 2 * view));
  EXPECT_TRUE(still_waiting(second_large));
  // Larger than the view may hold at all: refused at once.
  EXPECT_EQ(q.push(f.sender, 0, f.next, payload(6, large)), Pushed::TooLarge);

  // One message collected makes room for exactly one more.
  auto first = q.take();
  ASSERT_EQ(first.messages.size(), 1u);
  EXPECT_EQ(first.messages[0].channel, 1u);
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(waiting.get(), Pushed::Gone);
  auto full_again = push_async(q, a, 0, payload(5, 1000));
  EXPECT_TRUE(still_waiting(full_again));

  Page page;
  page.feed(std::move(first), one);
  while (page.messages.size() < 8) {
    EXPECT_LE(q.held_bytes(), view + large);
    if (!page.collect(q, one)) {
      ASSERT_EQ(second_large.wait_for(kWait), std::future_status::ready) << "nothing came";
    }
  }
  ASSERT_EQ(full_again.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(second_large.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(second_large.get(), Pushed::Gone);
  while (page.collect(q, one)) {
  }
  std::map<std::uint32_t, std::vector<std::size_t>> sizes;
  for (auto& m : page.messages) sizes[m.channel].push_back(m.bytes.size());
  EXPECT_EQ(sizes[1], (std::vector<std::size_t>{1000, 1000, 1000}));
  EXPECT_EQ(sizes[2], (std::vector<std::size_t>{1000, 1000}));
  EXPECT_EQ(sizes[3], (std::vector<std::size_t>{1000}));
  EXPECT_EQ(sizes[4], (std::vector<std::size_t>{large - kCost}));
  EXPECT_EQ(sizes[5], (std::vector<std::size_t>{2 * view}));
  EXPECT_EQ(q.held_bytes(), 0u);
}

// Room is held before a message is made: a sender waits for it, holds it
// against the others, grows it without waiting while there is room (beside
// the shared room once that is full), and its message then goes without a
// wait. Letting go of it lets a waiting sender in.
TEST(ChannelQueue, RoomIsHeldBeforeAMessageIsMade) {
  const std::size_t one = 1000 + kCost;
  const std::size_t view = 4 * one;
  const std::size_t large = 3 * view;
  ChannelQueue q({view, large, /*batch_bytes=*/one});
  End a(1), b(2), c(3);

  ASSERT_EQ(q.reserve(a.sender, 0, 3 * one - kCost), Held::Held);
  EXPECT_EQ(q.held_bytes(), 3 * one);
  EXPECT_EQ(q.queued_bytes(), 0u);
  // a grows beyond the shared room into the room beside it, leaving the
  // shared room whole; c, wanting the room beside too, is refused without a
  // wait, and more than a view may hold is refused for good.
  ASSERT_EQ(q.try_grow(a.sender, 0, 2 * view), Held::Held);
  EXPECT_EQ(q.held_bytes(), 2 * view + kCost);
  EXPECT_EQ(q.try_grow(c.sender, 0, 2 * view), Held::Busy);
  EXPECT_EQ(q.try_grow(c.sender, 0, large), Held::TooLarge);
  EXPECT_EQ(q.held_bytes(), 2 * view + kCost);

  // b holds the whole shared room; c's wait for a little of it goes on.
  ASSERT_EQ(q.reserve(b.sender, 0, view - kCost), Held::Held);
  auto c_waits = reserve_async(q, c, 0, 1000);
  EXPECT_TRUE(still_waiting(c_waits));

  // a's message, smaller than what it held, goes at once; the rest of its
  // room is let go, but the message keeps the room beside the shared one.
  ASSERT_EQ(q.push(a.sender, 0, a.next, payload(1, 2 * one)), Pushed::QueuedFirst);
  EXPECT_EQ(q.queued_bytes(), 2 * one + kCost);
  EXPECT_EQ(q.held_bytes(), view + 2 * one + kCost);
  EXPECT_TRUE(still_waiting(c_waits));

  // Letting go of held room lets the waiting sender in.
  q.release(*b.sender);
  ASSERT_EQ(c_waits.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(c_waits.get(), Held::Held);

  // The page collects a's message; the room beside the shared one is free
  // again once its last piece is gone.
  EXPECT_EQ(q.try_grow(b.sender, 0, 2 * view), Held::Busy);
  Page page;
  while (page.collect(q, one)) {
  }
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].bytes, payload(1, 2 * one));
  EXPECT_EQ(q.try_grow(b.sender, 0, 2 * view), Held::Held);
  q.release(*b.sender);
  q.release(*c.sender);
  EXPECT_EQ(q.held_bytes(), 0u);
}

// Many producers against one collector, each holding room before it makes a
// message as the Fox reader does: the view stays within its bound whenever
// the collector looks, and every message arrives once, in order.
TEST(ChannelQueue, ProducersFasterThanThePageStayWithinTheBound) {
  const std::size_t view = 8 * (512 + kCost);
  const std::size_t large = 4 * view;
  ChannelQueue q({view, large, /*batch_bytes=*/3 * (512 + kCost)});
  constexpr int kChannels = 4, kMessages = 300;
  std::vector<std::unique_ptr<End>> ends;
  for (int c = 0; c < kChannels; ++c) ends.push_back(std::make_unique<End>(std::uint32_t(c)));
  std::vector<std::thread> producers;
  for (int c = 0; c < kChannels; ++c)
    producers.emplace_back([&, c] {
      End& e = *ends[std::size_t(c)];
      for (int i = 0; i < kMessages; ++i) {
        // Every tenth message is larger than the shared room.
        const std::size_t size = i % 10 == 9 ? 2 * view : 512;
        ASSERT_EQ(q.reserve(e.sender, 0, size), Held::Held);
        ASSERT_NE(q.push(e.sender, 0, e.next, payload(std::uint8_t(i), size)), Pushed::Gone);
      }
    });
  std::vector<std::uint32_t> next(kChannels, 0);
  int received = 0;
  Page page;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (received < kChannels * kMessages && std::chrono::steady_clock::now() < deadline) {
    EXPECT_LE(q.held_bytes(), view + large);
    page.collect(q, 3 * (512 + kCost));
    for (auto& m : page.messages) {
      EXPECT_EQ(m.index, next[m.channel]) << "channel " << m.channel;
      EXPECT_EQ(m.bytes[0], std::uint8_t(m.index));
      next[m.channel] = m.index + 1;
      ++received;
    }
    page.messages.clear();
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kChannels * kMessages);
}

// A channel the page closed: what it still has queued is dropped, the page is
// told which indices to pass over (a message it had pieces of among them),
// and it queues nothing more; the other channels keep everything.
TEST(ChannelQueue, AClosedChannelDropsWhatItHasQueued) {
  const std::size_t batch = 1000 + kCost;
  ChannelQueue q({/*view_bytes=*/1 << 20, /*large_bytes=*/1 << 20, batch});
  End closed(1), open(2);
  ASSERT_NE(q.push(closed.sender, 0, closed.next, payload(0, 3000)), Pushed::Gone);  // index 0
  ASSERT_NE(q.push(closed.sender, 0, closed.next, payload(1, 10)), Pushed::Gone);    // 1
  closed.next += 1;  // index 2 went to a JSON message
  ASSERT_NE(q.push(closed.sender, 0, closed.next, payload(3, 10)), Pushed::Gone);  // 3
  for (std::uint8_t i = 0; i < 3; ++i)
    ASSERT_NE(q.push(open.sender, 0, open.next, payload(i, 10)), Pushed::Gone);
  Page page;
  // The open channel's first message, then the first piece of the large message.
  ASSERT_TRUE(page.collect(q, batch));
  ASSERT_EQ(page.partial.count(1), 1u);
  ASSERT_EQ(page.messages.size(), 1u);

  EXPECT_TRUE(q.discard(*closed.sender));  // the page was not told since it collected
  EXPECT_EQ(q.queued_bytes(), 2 * (10 + kCost));
  EXPECT_EQ(q.push(closed.sender, 0, closed.next, payload(4, 10)), Pushed::Stopped);
  EXPECT_EQ(q.reserve(closed.sender, 0, 10), Held::Stopped);
  EXPECT_FALSE(q.discard(*closed.sender));  // nothing more to tell

  auto news = q.take();
  ASSERT_FALSE(news.messages.empty());
  page.feed(std::move(news), batch);
  while (page.collect(q, batch)) {
  }
  EXPECT_EQ(page.dropped, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                              {1, 0}, {1, 1}, {1, 3}}));
  EXPECT_TRUE(page.partial.empty());
  ASSERT_EQ(page.messages.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(page.messages[i].channel, 2u);
    EXPECT_EQ(page.messages[i].index, i);
  }
  EXPECT_EQ(q.held_bytes(), 0u);
  // Control: a channel closed with nothing queued gives no news.
  End empty(3);
  EXPECT_FALSE(q.discard(*empty.sender));
  EXPECT_TRUE(q.take().messages.empty());
}

// A wait for room, in a push or before a message is made, ends when the
// sender is stopped or discarded, when the page changes and when the web view
// goes.
TEST(ChannelQueue, WaitsEnd) {
  const std::size_t view = 100 + kCost;
  struct Case {
    const char* name;
    std::function<void(ChannelQueue&, End&)> end_it;
    Pushed want;
  } cases[] = {
      {"stopped", [](ChannelQueue& q, End& e) { q.stop(*e.sender); }, Pushed::Stopped},
      {"discarded", [](ChannelQueue& q, End& e) { q.discard(*e.sender); }, Pushed::Stopped},
      {"new page", [](ChannelQueue& q, End&) { q.new_page(1); }, Pushed::Gone},
      {"web view gone", [](ChannelQueue& q, End&) { q.shut(); }, Pushed::Gone},
  };
  for (auto& k : cases) {
    for (bool reserving : {false, true}) {
      const std::string name = std::string(k.name) + (reserving ? ", holding room" : ", pushing");
      // The room beside the shared one is taken, so that nothing more fits.
      ChannelQueue q({view, view, view});
      End a(1), other(2), big(3);
      ASSERT_EQ(q.push(big.sender, 0, big.next, payload(9, 100)), Pushed::QueuedFirst) << name;
      ASSERT_EQ(q.push(a.sender, 0, a.next, payload(0, 100)), Pushed::Queued) << name;
      std::future<Pushed> pushing;
      std::future<Held> holding;
      if (reserving)
        holding = reserve_async(q, a, 0, 100);
      else
        pushing = push_async(q, a, 0, payload(1, 100));
      if (reserving)
        EXPECT_TRUE(still_waiting(holding)) << name;
      else
        EXPECT_TRUE(still_waiting(pushing)) << name;
      k.end_it(q, a);
      if (reserving) {
        ASSERT_EQ(holding.wait_for(kWait), std::future_status::ready) << name;
        EXPECT_EQ(holding.get(), k.want == Pushed::Gone ? Held::Gone : Held::Stopped) << name;
      } else {
        ASSERT_EQ(pushing.wait_for(kWait), std::future_status::ready) << name;
        EXPECT_EQ(pushing.get(), k.want) << name;
      }
      EXPECT_EQ(a.next.load(), 1u) << name;  // the message that did not go took no index
      const std::string kind = k.name;
      if (kind == "stopped") {
        // A stopped sender's message that fits still goes; one that would wait does not.
        EXPECT_EQ(q.take().messages.size(), 1u) << name;
        EXPECT_EQ(q.take().messages.size(), 1u) << name;
        EXPECT_EQ(q.push(a.sender, 0, a.next, payload(2, 100)), Pushed::QueuedFirst) << name;
        EXPECT_EQ(q.push(a.sender, 0, a.next, payload(3, 100)), Pushed::Queued) << name;
        EXPECT_EQ(q.push(a.sender, 0, a.next, payload(4, 100)), Pushed::Stopped) << name;
        EXPECT_EQ(q.try_grow(other.sender, 0, 1), Held::Busy) << name;  // full, not stopped
      } else if (kind == "discarded") {
        // Nothing of the closed channel goes any more; the others go on.
        EXPECT_EQ(q.take().messages.size(), 2u) << name;  // the news, then the other channel's
        EXPECT_EQ(q.push(a.sender, 0, a.next, payload(2, 1)), Pushed::Stopped) << name;
        EXPECT_EQ(q.push(other.sender, 0, other.next, payload(5, 1)), Pushed::QueuedFirst) << name;
      } else {
        // The former page's messages were dropped, and it takes no more.
        EXPECT_EQ(q.queued_bytes(), 0u) << name;
        EXPECT_EQ(q.held_bytes(), 0u) << name;
        EXPECT_TRUE(q.take().messages.empty()) << name;
        EXPECT_EQ(q.push(other.sender, 0, other.next, payload(4, 1)), Pushed::Gone) << name;
        EXPECT_EQ(q.reserve(other.sender, 0, 1), Held::Gone) << name;
        // The new page's channels work; nothing does once the web view is gone.
        EXPECT_EQ(q.push(other.sender, 1, other.next, payload(5, 1)),
                  kind == "new page" ? Pushed::QueuedFirst : Pushed::Gone)
            << name;
      }
    }
  }
}

}  // namespace

// The queue of binary channel messages waiting for a page: order, the bound of
// one channel, batches, and the waits that end when the page changes or goes
// or the sender is stopped.
#include "framework/ipc/channel_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/deadlines.hpp"

using namespace velmora::fw;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Pushed = ChannelQueue::Pushed;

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

// True when the push is still waiting a while after it began; a push that
// ended says it did not wait.
bool still_waiting(std::future<Pushed>& f) {
  return f.wait_for(100ms) == std::future_status::timeout;
}

constexpr std::size_t kCost = kChannelMessageCost;

// What the page makes of the batches it collects: the messages, whole, with
// every piece checked to follow the one before.
struct Page {
  struct Whole {
    std::uint32_t channel, index;
    Bytes bytes;
  };
  std::vector<Whole> messages;
  std::optional<Whole> partial;

  // Takes one batch; false when it was empty.
  bool collect(ChannelQueue& q, std::size_t batch_bytes) { return feed(q.take(), batch_bytes); }

  bool feed(ChannelQueue::Batch batch, std::size_t batch_bytes) {
    std::size_t counted = 0;
    for (auto& m : batch.messages) {
      counted += m.bytes.size() + kCost;
      if (m.offset == 0 && m.bytes.size() == m.size) {
        EXPECT_FALSE(partial) << "a message came between the pieces of another";
        messages.push_back({m.channel, m.index, std::move(m.bytes)});
        continue;
      }
      if (m.offset == 0) partial = Whole{m.channel, m.index, {}};
      EXPECT_TRUE(partial && partial->channel == m.channel && partial->index == m.index &&
                  partial->bytes.size() == m.offset)
          << "a piece out of turn";
      if (!partial) continue;
      partial->bytes.insert(partial->bytes.end(), m.bytes.begin(), m.bytes.end());
      if (partial->bytes.size() == m.size) {
        messages.push_back(std::move(*partial));
        partial.reset();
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
  EXPECT_TRUE(q.take().messages.empty());
  // After a collection the page is told of the next message again.
  EXPECT_EQ(q.push(b.sender, 0, b.next, payload(4, 1)), Pushed::QueuedFirst);
}

// A batch holds whole messages up to its bound; a message larger than a batch
// goes in pieces of a batch each, before anything behind it.
TEST(ChannelQueue, BatchesAreBoundedAndLargeMessagesGoInPieces) {
  ChannelQueue q({/*channel_bytes=*/1 << 20, /*batch_bytes=*/1000});
  End a(1), b(2);
  const std::size_t sizes[] = {400, 400, 400, 5000, 10, 10};
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    ASSERT_NE(q.push((i == 4 ? b : a).sender, 0, (i == 4 ? b : a).next,
                     payload(std::uint8_t(i), sizes[i])),
              Pushed::Gone);
  // Each batch: the (offset, size) of what it holds.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> batches;
  std::vector<bool> more;
  Page page;
  for (;;) {
    auto batch = q.take();
    if (batch.messages.empty()) break;
    batches.emplace_back();
    for (auto& m : batch.messages) batches.back().emplace_back(m.offset, m.bytes.size());
    more.push_back(batch.more);
    page.feed(std::move(batch), 1000);
  }
  using Batch = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(batches, (std::vector<Batch>{{{0, 400}, {0, 400}},
                                         {{0, 400}},
                                         {{0, 936}},
                                         {{936, 936}},
                                         {{1872, 936}},
                                         {{2808, 936}},
                                         {{3744, 936}},
                                         {{4680, 320}, {0, 10}, {0, 10}}}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, true, true, true, true, true, false}));
  ASSERT_EQ(page.messages.size(), std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(page.messages[i].bytes, payload(std::uint8_t(i), sizes[i])) << i;
    EXPECT_EQ(page.messages[i].channel, i == 4 ? 2u : 1u) << i;
  }
  // The large message counted against its channel until its last piece went.
  EXPECT_EQ(q.queued_bytes(), 0u);
}

// A full channel waits until the page collects; a message larger than the
// bound goes when its channel holds nothing; another channel is never held up.
TEST(ChannelQueue, AFullChannelWaitsForThePage) {
  const std::size_t bound = 4 * (1000 + kCost);
  ChannelQueue q({bound, /*batch_bytes=*/1000 + kCost});
  End a(1), b(2);
  for (std::uint8_t i = 0; i < 4; ++i)
    ASSERT_NE(q.push(a.sender, 0, a.next, payload(i, 1000)), Pushed::Gone);
  EXPECT_EQ(q.queued_bytes(), bound);

  auto fifth = push_async(q, a, 0, payload(4, 1000));
  EXPECT_TRUE(still_waiting(fifth));
  EXPECT_EQ(q.queued_bytes(), bound);
  EXPECT_EQ(a.next.load(), 4u);  // no index is taken while it waits

  // Another channel of the same page is not held up.
  EXPECT_NE(q.push(b.sender, 0, b.next, payload(9, 3 * bound)), Pushed::Gone);

  // One message collected makes room for exactly one more.
  auto first = q.take();
  ASSERT_EQ(first.messages.size(), 1u);
  EXPECT_EQ(first.messages[0].index, 0u);
  ASSERT_EQ(fifth.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(fifth.get(), Pushed::QueuedFirst);  // the first since the page collected
  auto sixth = push_async(q, a, 0, payload(5, 1000));
  EXPECT_TRUE(still_waiting(sixth));

  // Everything reaches the page in order, as it collects.
  Page page;
  while (page.messages.size() < 6) {
    if (!page.collect(q, 1000 + kCost)) {
      ASSERT_EQ(sixth.wait_for(kWait), std::future_status::ready) << "nothing came";
    }
  }
  std::vector<std::uint32_t> a_indices;
  for (auto& m : page.messages) {
    if (m.channel == 1) a_indices.push_back(m.index);
    if (m.channel == 2) {
      EXPECT_EQ(m.bytes, payload(9, 3 * bound));
    }
  }
  EXPECT_EQ(a_indices, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));

  // A message larger than the bound waits for the channel to empty, then goes.
  ASSERT_NE(q.push(a.sender, 0, a.next, payload(6, 10)), Pushed::Gone);
  auto large = push_async(q, a, 0, payload(7, 2 * bound));
  EXPECT_TRUE(still_waiting(large));
  EXPECT_EQ(q.take().messages.size(), 1u);
  ASSERT_EQ(large.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(large.get(), Pushed::QueuedFirst);
  page.messages.clear();
  while (page.collect(q, 1000 + kCost)) {
  }
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].bytes, payload(7, 2 * bound));
}

// Many producers against one collector: each channel stays within its bound
// whenever the collector looks, and every message arrives once, in order.
TEST(ChannelQueue, ProducersFasterThanThePageStayWithinTheBound) {
  const std::size_t bound = 8 * (512 + kCost);
  ChannelQueue q({bound, /*batch_bytes=*/3 * (512 + kCost)});
  constexpr int kChannels = 4, kMessages = 300;
  std::vector<std::unique_ptr<End>> ends;
  for (int c = 0; c < kChannels; ++c) ends.push_back(std::make_unique<End>(std::uint32_t(c)));
  std::vector<std::thread> producers;
  for (int c = 0; c < kChannels; ++c)
    producers.emplace_back([&, c] {
      for (int i = 0; i < kMessages; ++i)
        ASSERT_NE(q.push(ends[std::size_t(c)]->sender, 0, ends[std::size_t(c)]->next,
                         payload(std::uint8_t(i), 512)),
                  Pushed::Gone);
    });
  std::vector<std::uint32_t> next(kChannels, 0);
  int received = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (received < kChannels * kMessages && std::chrono::steady_clock::now() < deadline) {
    EXPECT_LE(q.queued_bytes(), kChannels * bound);
    for (auto& m : q.take().messages) {
      EXPECT_EQ(m.index, next[m.channel]) << "channel " << m.channel;
      EXPECT_EQ(m.bytes[0], std::uint8_t(m.index));
      next[m.channel] = m.index + 1;
      ++received;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kChannels * kMessages);
}

// A wait ends when the sender is stopped, when the page changes and when the
// web view goes.
TEST(ChannelQueue, WaitsEnd) {
  const std::size_t bound = 100 + kCost;
  struct Case {
    const char* name;
    std::function<void(ChannelQueue&, End&)> end_it;
    Pushed want;
  } cases[] = {
      {"stopped", [](ChannelQueue& q, End& e) { q.stop(*e.sender); }, Pushed::Stopped},
      {"new page", [](ChannelQueue& q, End&) { q.new_page(1); }, Pushed::Gone},
      {"web view gone", [](ChannelQueue& q, End&) { q.shut(); }, Pushed::Gone},
  };
  for (auto& k : cases) {
    ChannelQueue q({bound, bound});
    End a(1), other(2);
    ASSERT_EQ(q.push(a.sender, 0, a.next, payload(0, 100)), Pushed::QueuedFirst) << k.name;
    auto waiting = push_async(q, a, 0, payload(1, 100));
    EXPECT_TRUE(still_waiting(waiting)) << k.name;
    k.end_it(q, a);
    ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready) << k.name;
    EXPECT_EQ(waiting.get(), k.want) << k.name;
    EXPECT_EQ(a.next.load(), 1u) << k.name;  // the message that did not go took no index
    // Later pushes for the same page.
    if (k.want == Pushed::Stopped) {
      // A stopped sender's message that fits still goes; one that would wait does not.
      EXPECT_EQ(q.take().messages.size(), 1u);
      EXPECT_EQ(q.push(a.sender, 0, a.next, payload(2, 100)), Pushed::QueuedFirst);
      EXPECT_EQ(q.push(a.sender, 0, a.next, payload(3, 100)), Pushed::Stopped);
      EXPECT_EQ(q.push(other.sender, 0, other.next, payload(4, 100)), Pushed::Queued);
    } else {
      // The former page's messages were dropped, and it takes no more.
      EXPECT_EQ(q.queued_bytes(), 0u) << k.name;
      EXPECT_TRUE(q.take().messages.empty()) << k.name;
      EXPECT_EQ(q.push(other.sender, 0, other.next, payload(4, 1)), Pushed::Gone) << k.name;
      // The new page's channels work; nothing does once the web view is gone.
      EXPECT_EQ(q.push(other.sender, 1, other.next, payload(5, 1)),
                std::string(k.name) == "new page" ? Pushed::QueuedFirst : Pushed::Gone)
          << k.name;
    }
  }
}

}  // namespace

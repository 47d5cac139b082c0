// The bound on JSON channel messages waiting to be evaluated in a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "framework/webview/gtk/gtk_app.hpp"

namespace {

using velmora::fw::gtk::JsonBacklog;

// Each row feeds sizes in order against one message bound and one byte bound. In "bytes", 40 + 40
// = 80, a third 40 would make 120 > 100 and is refused, then 20 brings the total to exactly 100
// and is taken, so the byte bound is inclusive. "lone-large-message" shows that a 500-byte message
// is still taken when the backlog is empty. Once anything is held, a message past the byte bound
// is refused.
TEST(JsonBacklog, TakesRoomUpToItsBounds) {
  struct Case {
    const char* name;
    std::size_t max_messages, max_bytes;
    std::vector<std::size_t> sizes;
    std::vector<bool> taken;
  };
  const std::vector<Case> cases = {
      {"messages", 3, 1000, {10, 10, 10, 10}, {true, true, true, false}},
      {"bytes", 10, 100, {40, 40, 40, 20}, {true, true, false, true}},
      {"lone-large-message", 10, 100, {500, 1}, {true, false}},
      {"large-after-small", 10, 100, {1, 500}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonBacklog b;
    std::size_t bytes = 0, messages = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(b.take(c.sizes[i], c.max_messages, c.max_bytes), c.taken[i]) << i;
      // Only accepted sizes enter the running totals, so a refused take must leave both counters
      // as they were.
      if (c.taken[i]) bytes += c.sizes[i], ++messages;
      EXPECT_EQ(b.messages.load(), messages);
      EXPECT_EQ(b.bytes.load(), bytes);
    }
    // Room given back is taken again.
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      if (c.taken[i]) b.give_back(c.sizes[i]);
    EXPECT_EQ(b.messages.load(), 0u);
    EXPECT_EQ(b.bytes.load(), 0u);
    // After everything is given back the first size fits again, including the 500-byte lone
    // message.
    EXPECT_TRUE(b.take(c.sizes[0], c.max_messages, c.max_bytes));
  }
}

// Eight threads race on one backlog with 100-byte messages under bounds of 16 messages and 1000
// bytes.
TEST(JsonBacklog, SendersAtOnceNeverPassTheBound) {
  JsonBacklog b;
  std::atomic<int> held{0}, most{0};
  std::atomic<long> taken{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // A refused take is skipped, not retried, so `taken` counts only successful takes.
        if (!b.take(100, 16, 1000)) continue;
        // `held` counts senders between a successful take and its give_back. It rises after the
        // take and falls before the room is returned, so it never exceeds what the backlog holds.
        int now = held.fetch_add(1) + 1;
        int seen = most.load();
        // On failure compare_exchange_weak reloads `seen`, so the loop ends once `most` is at
        // least `now`.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        taken.fetch_add(1);
        held.fetch_sub(1);
        b.give_back(100);
      }
    });
  for (auto& s : senders) s.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_LE(most.load(), 10);  // 1000 bytes of 100-byte messages
  EXPECT_EQ(b.messages.load(), 0u);
  EXPECT_EQ(b.bytes.load(), 0u);
}

}  // namespace

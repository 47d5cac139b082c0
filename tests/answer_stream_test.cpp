// The stream answers reach the page from: read as the web engine reads it
// (asynchronous reads of 8 KiB on the main loop) and all at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/webview/gtk/gtk_bridge.hpp"

namespace velmora {
namespace {

// The size of the buffer each asynchronous read offers, as the engine reads. It is larger than
// kChunk, so a read that returns no more than kChunk shows that the stream itself limits how much
// a read gives.
constexpr gsize kEngineRead = 8192;
// The most one read is expected to return. The sizes tried below sit at it, just under it and just
// over it.
constexpr gsize kChunk = 3584;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Adding i / 251 breaks the 256-byte period of i * 131, so a chunk that is shifted, repeated or
  // dropped no longer matches the text.
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 251) & 0xff);
  return s;
}

GInputStream* stream_of(const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = fw::gtk::answer_stream(bytes);
  g_bytes_unref(bytes);
  return stream;
}

struct AsyncRead {
  // The loop is on the default context, so the read callbacks run while g_main_loop_run turns it.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GInputStream* stream;
  char buffer[kEngineRead];
  std::string got;
  std::vector<gssize> reads;

  explicit AsyncRead(GInputStream* s) : stream(s) {}
  ~AsyncRead() { g_main_loop_unref(loop); }

  // Each completion appends its bytes and starts the next read from inside the callback, so only
  // one read is ever pending. The sizes returned are recorded in order, including the final 0, or
  // -1 on failure.
  void next() {
    g_input_stream_read_async(
        stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<AsyncRead*>(data);
          gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
          self->reads.push_back(n);
          // No GError is asked for, so a failed read shows only as a -1 in reads.
          if (n <= 0) return g_main_loop_quit(self->loop);
          self->got.append(self->buffer, std::size_t(n));
          self->next();
        },
        this);
  }
};

TEST(AnswerStream, EngineReadsComeInChunksBelowTheMessageLimitAndHoldEveryByte) {
  for (std::size_t size :
       {std::size_t(0), std::size_t(1), kChunk - 1, kChunk, kChunk + 1, std::size_t(kEngineRead),
        std::size_t(24 * 1024 + 7), std::size_t(300'000)}) {
    const std::string text = pattern(size);
    GInputStream* stream = stream_of(text);
    AsyncRead read(stream);
    read.next();
    g_main_loop_run(read.loop);
    g_object_unref(stream);

    EXPECT_EQ(read.got, text) << size << " bytes";
    ASSERT_FALSE(read.reads.empty());
    EXPECT_EQ(read.reads.back(), 0) << size << " bytes";
    // Every read but the last two is a whole chunk; none is larger.
    for (std::size_t i = 0; i + 1 < read.reads.size(); ++i) {
      EXPECT_GT(read.reads[i], 0);
      EXPECT_LE(std::size_t(read.reads[i]), kChunk) << size << " bytes, read " << i;
      // Only the second-to-last read may be short, since the last one is the 0 at the end.
      if (i + 2 < read.reads.size()) {
        EXPECT_EQ(std::size_t(read.reads[i]), kChunk);
      }
    }
    // There is one read per started chunk plus the closing 0. For 8192 bytes that is (8192 + 3583)
    // / 3584 = 3 reads (3584, 3584, 1024) plus one, giving 4. For 0 bytes it is just the 0.
    EXPECT_EQ(read.reads.size(), (size + kChunk - 1) / kChunk + 1) << size << " bytes";
  }
}

TEST(AnswerStream, BlockingReadsReachTheEndToo) {
  const std::string text = pattern(100'000);
  GInputStream* stream = stream_of(text);
  std::string got(text.size() + 10, '\0');
  gsize n = 0;
  // The buffer is 10 bytes longer than the text, so read_all must stop at the end of the stream,
  // and n tells how much it read.
  ASSERT_TRUE(g_input_stream_read_all(stream, got.data(), got.size(), &n, nullptr, nullptr));
  g_object_unref(stream);
  got.resize(n);
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace velmora

// The dispatcher with the program's own command table against the real
// managed-state types of the Fox bridge and the inference service: the bodies'
// signatures fit the table, and the managed-state lookup finds the managed objects.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "src/commands.hpp"
#include "src/dispatcher.hpp"
#include "src/fox_socket.hpp"
#include "src/lib.hpp"
#include "src/native_inference.hpp"
#include "support/recorder.hpp"
#include "support/test_app.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::Recorder;

// This compiles only while a send body is either raw bytes or JSON.
static_assert(std::is_same_v<FoxSendBody, std::variant<std::vector<std::uint8_t>, json>>);

std::string call(fw::AppHandle& app, const CommandBodies& bodies, std::string command, json args) {
  fw::InvokeRequest r;
  r.command = std::move(command);
  r.window_label = r.webview_label = "main";
  r.url = "https://app.velmora.example/";
  r.args = std::move(args);
  auto rec = std::make_shared<Recorder>();
  r.responder = rec;
  // When dispatch returns false, the recorder is never waited on and the marker text is returned
  // instead.
  if (!dispatch(app, bodies, r)) return "(not dispatched)";
  // Blocks until the responder has an answer, which the tests read as "ok:" or "err:" followed by
  // the payload.
  return rec->wait();
}

TEST(DispatcherState, FoxCloseReachesTheManagedSockets) {
  testing::TestApp app(std::filesystem::temp_directory_path());
  auto sockets = std::make_shared<FoxSockets>(fox_socket::Ipv4Addr{{127, 0, 0, 1}},
                                              fox_socket::Ipv4Addr{{127, 0, 0, 2}});
  app.manage(sockets);
  int fds[2];
  // fds[0] goes into the table as connection 7, and fds[1] stays here as the peer.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  fox_socket::Stream peer(fds[1]);
  {
    // lock yields the table together with a poisoned flag that the test requires to be false.
    auto [table, poisoned] = sockets->connections->lock();
    ASSERT_FALSE(poisoned);
    table->emplace(
        7,
        std::make_shared<fox_socket::Connection>(
            std::make_shared<fw::Mutex<fox_socket::Stream>>(fox_socket::Stream(fds[0])), nullptr));
  }
  // The bodies are built here after the state is managed. The unmanaged test shows that missing
  // state is reported when a command runs.
  const CommandBodies bodies = command_bodies(app);
  EXPECT_EQ(call(app, bodies, "fox_close", {{"id", 7}}), "ok:null");
  {
    auto [table, poisoned] = sockets->connections->lock();
    EXPECT_TRUE(table->empty());
  }
  // The socket was shut down: the peer reads the end of the stream.
  char byte;
  // recv returning 0 is an orderly end of stream. MSG_DONTWAIT makes an open socket return -1 at
  // once instead of hanging the test.
  EXPECT_EQ(recv(peer.fd(), &byte, 1, MSG_DONTWAIT), 0);
}

TEST(DispatcherState, InferenceTransportReadsTheManagedService) {
  testing::TestApp app(std::filesystem::temp_directory_path());
  auto inference = std::make_shared<NativeInference>();
  inference->socket_url = "ws://127.0.0.1:40123/inference";
  app.manage(inference);
  const CommandBodies bodies = command_bodies(app);
  EXPECT_EQ(call(app, bodies, "native_inference_transport", json::object()),
            R"(ok:{"kind":"socket","url":"ws://127.0.0.1:40123/inference"})");
}

TEST(DispatcherState, UnmanagedRealStateIsReported) {
  testing::TestApp app(std::filesystem::temp_directory_path());
  const CommandBodies bodies = command_bodies(app);
  // Neither command is managed, so each answer names the missing field and the command.
  EXPECT_EQ(call(app, bodies, "fox_close", {{"id", 1}}),
            "err:state not managed for field `sockets` on command `fox_close`. You must call "
            "`.manage()` before using this command");
  EXPECT_EQ(call(app, bodies, "native_inference_transport", json::object()),
            "err:state not managed for field `inference` on command `native_inference_transport`. "
            "You must call `.manage()` before using this command");
}

// Hands every channel argument a channel that accepts and discards each message.
struct QuietChannel : fw::Channel {
  std::uint32_t id() const override { return 1; }
  fw::Status send_json(const json&) override { return {}; }
  fw::Status send_binary(std::vector<std::uint8_t>) override { return {}; }
};

// Dispatches without waiting; the recorder gets the answer.
std::shared_ptr<Recorder> start(fw::AppHandle& app, const CommandBodies& bodies,
                                std::string command, json args,
                                std::optional<std::vector<std::uint8_t>> raw = std::nullopt,
                                std::map<std::string, std::string> headers = {}) {
  fw::InvokeRequest r;
  r.command = std::move(command);
  r.window_label = r.webview_label = "main";
  r.url = "https://app.velmora.example/";
  r.args = std::move(args);
  r.raw = std::move(raw);
  r.headers = std::move(headers);
  r.channel_from = [](const json&) -> fw::Result<fw::ChannelPtr> {
    return fw::ChannelPtr(std::make_shared<QuietChannel>());
  };
  auto rec = std::make_shared<Recorder>();
  r.responder = rec;
  // Checked with EXPECT, so the recorder is still returned when dispatch fails.
  EXPECT_TRUE(dispatch(app, bodies, r));
  return rec;
}

// A connect, a send and a close through the dispatcher are answered while hundreds of
// inference requests wait for the service's lock.
TEST(DispatcherState, FoxCallsAreAnsweredWhileInferenceWaitsForItsLock) {
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("velmora-dispatch-{}", ::getpid());
  std::filesystem::remove_all(dir);
  testing::TestApp app(dir);
  auto sockets = std::make_shared<FoxSockets>(fox_socket::Ipv4Addr{{127, 0, 0, 1}},
                                              fox_socket::Ipv4Addr{{127, 0, 0, 2}});
  auto inference =
      std::make_shared<NativeInference>(NativeInference::start(dir / "runtime", dir / "cache"));
  app.manage(sockets);
  app.manage(inference);
  const CommandBodies bodies = command_bodies(app);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind gets a free port from the kernel, and getsockname reads it back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  fox_socket::Stream server(listener);

  constexpr int kRequests = 300;
  // Upload op, one byte, net "n", batch 1, board 1.
  const std::string upload = "BQFuAQABAAc=";
  std::vector<std::shared_ptr<Recorder>> queued;
  {
    // While held is alive, every queued inference request has to wait for this lock, and the fox
    // calls below must finish anyway.
    auto held = inference->state->lock();
    for (int i = 0; i < kRequests; ++i)
      queued.push_back(start(app, bodies, "native_inference_request", {{"request", upload}}));
    auto connected = start(app, bodies, "fox_connect",
                           {{"host", "127.0.0.1"}, {"port", ntohs(sa.sin_port)}, {"onEvent", 1}});
    // The new connection's id is 0, which the send headers and the close use.
    EXPECT_EQ(connected->wait(), "ok:0");
    fox_socket::Stream peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    // Reads until `count` bytes or the end of the stream.
    auto read = [&peer](std::size_t count) {
      std::vector<std::uint8_t> got(count);
      std::size_t n = 0;
      // Stops at the requested count, at end of stream (0) or on an error (-1).
      for (ssize_t r; n < count && (r = ::recv(peer.fd(), got.data() + n, count - n, 0)) > 0;)
        n += std::size_t(r);
      got.resize(n);
      return got;
    };
    EXPECT_EQ(read(9).size(), 9u);  // the first heartbeat
    // The one-byte body travels raw, while the socket id and the command travel as header strings.
    auto sent = start(app, bodies, "fox_send", json::object(), std::vector<std::uint8_t>{7},
                      {{"fox-socket", "0"}, {"fox-command", "1"}});
    EXPECT_EQ(sent->wait(), "ok:null");
    auto frame = read(10);
    ASSERT_EQ(frame.size(), 10u);
    EXPECT_EQ(frame[3], 1);  // the command
    EXPECT_EQ(frame[5], 7);  // the body
    auto closed = start(app, bodies, "fox_close", {{"id", 0}});
    EXPECT_EQ(closed->wait(), "ok:null");
    EXPECT_TRUE(read(1).empty());  // the end of the stream
    int waiting = 0;
    // taken() is empty while a request is still unanswered, so all 300 still waiting shows the fox
    // calls did not need the inference lock.
    for (const auto& r : queued) waiting += r->taken().empty();
    EXPECT_EQ(waiting, kRequests);
  }
  // Once the lock is released at the end of the block, every queued request is answered with the
  // same value.
  for (const auto& r : queued) EXPECT_EQ(r->wait(), "ok:\"AAAAAA==\"");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora

// The dispatcher with the program's own command table against the real
// managed-state types of the Fox bridge and the inference service: the bodies'
// signatures fit the table, and the managed-state lookup finds the managed objects.
#include <gtest/gtest.h>
#include <sys/socket.h>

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

static_assert(std::is_same_v<FoxSendBody, std::variant<std::vector<std::uint8_t>, json>>);

std::string call(fw::AppHandle& app, const CommandBodies& bodies, std::string command, json args) {
  fw::InvokeRequest r;
  r.command = std::move(command);
  r.window_label = r.webview_label = "main";
  r.url = "https://app.velmora.example/";
  r.args = std::move(args);
  auto rec = std::make_shared<Recorder>();
  r.responder = rec;
  if (!dispatch(app, bodies, r)) return "(not dispatched)";
  return rec->wait();
}

TEST(DispatcherState, FoxCloseReachesTheManagedSockets) {
  testing::TestApp app(std::filesystem::temp_directory_path());
  auto sockets = std::make_shared<FoxSockets>(fox_socket::Ipv4Addr{{127, 0, 0, 1}},
                                              fox_socket::Ipv4Addr{{127, 0, 0, 2}});
  app.manage(sockets);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  fox_socket::Stream peer(fds[1]);
  {
    auto [table, poisoned] = sockets->connections->lock();
    ASSERT_FALSE(poisoned);
    table->emplace(7, std::make_shared<fw::Mutex<fox_socket::Stream>>(fox_socket::Stream(fds[0])));
  }
  const CommandBodies bodies = command_bodies(app);
  EXPECT_EQ(call(app, bodies, "fox_close", {{"id", 7}}), "ok:null");
  {
    auto [table, poisoned] = sockets->connections->lock();
    EXPECT_TRUE(table->empty());
  }
  // The socket was shut down: the peer reads the end of the stream.
  char byte;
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
  EXPECT_EQ(call(app, bodies, "fox_close", {{"id", 1}}),
            "err:state not managed for field `sockets` on command `fox_close`. You must call "
            "`.manage()` before using this command");
  EXPECT_EQ(call(app, bodies, "native_inference_transport", json::object()),
            "err:state not managed for field `inference` on command `native_inference_transport`. "
            "You must call `.manage()` before using this command");
}

}  // namespace
}  // namespace velmora

// The permission check and dispatch of one inline command, against the bare
// inline body.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "framework/ipc/acl.hpp"
#include "framework/ipc/route.hpp"
#include "src/context.hpp"
#include "src/dispatcher.hpp"
#include "tests/support/test_app.hpp"

namespace velmora {
class NativeInference {};
class FoxSockets {};
}  // namespace velmora

namespace {

using namespace velmora;

// Counts answers of either kind. The dispatch benchmarks compare this count with the iteration
// count, so a call answered zero times or twice shows up as an error rather than as a fast time.
struct CountingResponder : fw::Responder {
  void resolve(nlohmann::json) override { ++answers; }
  void reject(std::string) override { ++answers; }
  std::uint64_t answers = 0;
};

// Bumped by the inline body with relaxed order, since only the count matters and nothing else is
// read through it.
std::atomic<std::uint64_t> g_requests{0};

// Only the notification-permission body is set, and every benchmark here sends that one command.
CommandBodies inline_bodies() {
  CommandBodies b;
  b.request_notification_permission = [] { g_requests.fetch_add(1, std::memory_order_relaxed); };
  return b;
}

fw::InvokeRequest request(const char* command, const char* url,
                          std::shared_ptr<CountingResponder> r) {
  fw::InvokeRequest req;
  req.command = command;
  req.window_label = "main";
  req.webview_label = "main";
  req.url = url;
  req.responder = std::move(r);
  return req;
}

fw::Context context(bool dev) {
  ContextSources s = embedded_sources();
  s.dev = dev;
  return build_context(s, {});
}

// The floor for the ratios: the body and one answer, with no request, routing or permission check.
void BM_InlineBodyBaseline(benchmark::State& state) {
  CommandBodies bodies = inline_bodies();
  auto r = std::make_shared<CountingResponder>();
  for (auto _ : state) {
    bodies.request_notification_permission();
    r->resolve(nullptr);
  }
  // Reading the count keeps the loop's work observable, so it is not optimised away.
  benchmark::DoNotOptimize(r->answers);
}
BENCHMARK(BM_InlineBodyBaseline);

// Dispatch without the permission check, on the test app's default context.
void BM_DispatchOnly(benchmark::State& state) {
  testing::TestApp app(std::filesystem::temp_directory_path());
  CommandBodies bodies = inline_bodies();
  auto r = std::make_shared<CountingResponder>();
  auto req = request("request_notification_permission", "https://app.velmora.example/", r);
  for (auto _ : state) benchmark::DoNotOptimize(dispatch(app, bodies, req));
  if (r->answers != std::uint64_t(state.iterations())) state.SkipWithError("unanswered calls");
}
BENCHMARK(BM_DispatchOnly);

void check_and_dispatch(benchmark::State& state, bool dev) {
  testing::TestApp app(std::filesystem::temp_directory_path());
  // Replaces the test app's context with one built for the given build kind before the router is
  // made from app.
  app.mutable_context() = context(dev);
  auto bodies = std::make_shared<const CommandBodies>(inline_bodies());
  fw::Router router(app, invoke_handler(app, bodies));
  auto r = std::make_shared<CountingResponder>();
  auto req = request("request_notification_permission", "https://app.velmora.example/play", r);
  // Each handle runs the permission check and then the dispatch of the same request.
  for (auto _ : state) router.handle(req);
  if (r->answers != std::uint64_t(state.iterations())) state.SkipWithError("unanswered calls");
}

// A page of the frontend origin: local in a release build.
void BM_CheckAndDispatchLocal(benchmark::State& state) { check_and_dispatch(state, false); }
BENCHMARK(BM_CheckAndDispatchLocal);

// The same page in a development build: remote, matched by the URL pattern.
void BM_CheckAndDispatchRemote(benchmark::State& state) { check_and_dispatch(state, true); }
BENCHMARK(BM_CheckAndDispatchRemote);

// Times the check alone, for a command this benchmark expects to be refused. Nothing is
// dispatched, so no answers are counted.
void BM_CheckRefused(benchmark::State& state) {
  fw::Context ctx = context(false);
  fw::PermissionCheck check(ctx);
  auto r = std::make_shared<CountingResponder>();
  auto req = request("nn_echo", "https://app.velmora.example/", r);
  for (auto _ : state) benchmark::DoNotOptimize(check.check(req));
}
BENCHMARK(BM_CheckRefused);

}  // namespace

#include "bench_main.hpp"

// The prefix BM_ matches every benchmark of this file, so each ratio is taken against the inline
// body. That baseline itself gets no ratio.
VELMORA_BASELINE("BM_", "BM_InlineBodyBaseline");

// Drives native_inference_request the way the page's IPC call ends up doing:
// Base64 text in, the command body on the blocking pool, Base64 text out. The
// page benchmark runs it beside the program and times the same requests here.
//
// Usage: native_request_driver CACHE_DIR, then one command a line on stdin:
//   load NAME FILE    keep the Base64 request text held in FILE under NAME
//   send NAME         one call; prints "ok TEXT" with the reply text
//   round NAME COUNT  COUNT calls one after another; prints "ok SECONDS"
//   quit
// A failed call prints "error TEXT".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "src/native_inference.hpp"

using namespace velmora;

namespace {

fw::Result<std::string> call(const std::shared_ptr<NativeInference>& inference, std::string text) {
  std::promise<fw::Result<std::string>> answer;
  native_inference_request(inference, std::move(text), [&answer](fw::Result<std::string> r) {
    answer.set_value(std::move(r));
  });
  return answer.get_future().get();
}

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: native_request_driver CACHE_DIR\n");
    return 2;
  }
  const std::filesystem::path cache(argv[1]);
  auto inference =
      std::make_shared<NativeInference>(NativeInference::start(cache / "runtime", cache));
  std::map<std::string, std::string> texts;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, name;
    in >> verb >> name;
    if (verb == "quit") break;
    if (verb == "load") {
      std::string file;
      in >> file;
      std::ifstream f(file, std::ios::binary);
      if (!f) {
        say("error cannot read " + file);
        continue;
      }
      texts[name] = std::string(std::istreambuf_iterator<char>(f), {});
      say("ok");
      continue;
    }
    auto it = texts.find(name);
    if (it == texts.end()) {
      say("error no request " + name);
      continue;
    }
    if (verb == "send") {
      auto r = call(inference, it->second);
      say(r ? "ok " + *r : "error " + r.error().message());
    } else if (verb == "round") {
      long count = 0;
      in >> count;
      std::string failure;
      auto start = std::chrono::steady_clock::now();
      for (long i = 0; i < count && failure.empty(); i++) {
        // The page's text is a string of its own on every call; so is this copy.
        auto r = call(inference, it->second);
        if (!r)
          failure = r.error().message();
        else if (r->compare(0, 6, "AAAAAA") != 0)
          failure = "status is not ok: " + r->substr(0, 200);
      }
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      say(failure.empty() ? "ok " + std::to_string(took.count()) : "error " + failure);
    } else {
      say("error unknown command " + verb);
    }
  }
  return 0;
}

// The updater plugin against a real HTTPS server on 127.0.0.1 that trusts a
// test certificate authority, with keys and signatures made by minisign.
#include "framework/plugins/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "framework/codec/base64.hpp"
#include "framework/codec/json_read.hpp"
#include "framework/plugins/core.hpp"
#include "framework/runtime/log.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::fw::plugins::UpdaterOptions;
using velmora::fw::plugins::UpdaterPlugin;
namespace updater = velmora::fw::plugins::updater;

// Reads the whole file as raw bytes, so signatures, keys and archives come back unchanged for
// byte-for-byte comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and writes in binary mode; unlike the helper in temp_files.hpp it makes no folders, so
// the parent must already exist.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Wraps a string for sh in single quotes; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- test material ----------------------------------------------------------

struct Material {
  fs::path dir;
  std::string release_pub_b64;

  // Built once, on the first call, through a function-local static. A fresh folder under /tmp is
  // filled by the fixture script, which is found through VELMORA_SOURCE_DIR when that is set and
  // otherwise through the compiled-in source folder. A failing script throws, so every test that
  // needs the material fails instead of running without keys.
  static Material& get() {
    static Material m = [] {
      Material m;
      char templ[] = "/tmp/velmora-updater-XXXXXX";
      m.dir = mkdtemp(templ);
      const char* src = std::getenv("VELMORA_SOURCE_DIR");
      fs::path script =
          fs::path(src ? src : VELMORA_TEST_SOURCE_DIR) / "tests/fixtures/updater_fixtures.sh";
      std::string cmd = "sh " + quote(script.string()) + " " + quote(m.dir.string());
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture generation failed");
      // The Base64 of the whole public key file, the form the updater's pubkey setting takes in
      // Harness.
      m.release_pub_b64 = velmora::fw::base64::encode(read_file(m.dir / "release.pub"));
      return m;
    }();
    return m;
  }

  // The Base64 of a minisign signature of `data` made by the `minisign` tool.
  std::string sign(std::string_view data, const std::string& trusted_comment,
                   const std::string& key = "release", bool legacy = false) {
    // Each call signs its own payload file, numbered by this counter, so a later signature never
    // overwrites an earlier one.
    static std::atomic<int> n{0};
    fs::path file = dir / ("payload-" + std::to_string(n++));
    write_file(file, data);
    std::string cmd = "minisign -S -s " + quote((dir / (key + ".key")).string()) + " -m " +
                      quote(file.string()) + " -x " + quote(file.string() + ".sig");
    // An empty trusted comment adds no -t and leaves the tool's default. -l asks for the legacy
    // signature that is not prehashed, which the Minisign test checks through the prehashed flag.
    if (!trusted_comment.empty()) cmd += " -t " + quote(trusted_comment);
    if (legacy) cmd += " -l";
    // Standard input is /dev/null so the tool can read nothing from the terminal, and its output
    // is discarded.
    cmd += " </dev/null >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign failed");
    // The manifest carries the Base64 of the whole .sig file, not the raw signature lines.
    return velmora::fw::base64::encode(read_file(file.string() + ".sig"));
  }
};

// Removes the test material when the program ends.
class MaterialCleanup : public ::testing::Environment {
 public:
  // Runs after all tests; removal errors are swallowed through the error_code overload.
  void TearDown() override {
    std::error_code ec;
    if (!Material::get().dir.empty()) fs::remove_all(Material::get().dir, ec);
  }
};
// Registered during static initialization, so gtest owns the environment and calls TearDown once
// the whole run ends.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new MaterialCleanup);

// ---- HTTPS server -----------------------------------------------------------

struct Reply {
  // The fields fill in order in aggregate initialization. {404, "nope"} keeps Content-Length on,
  // while {200, tar, false} sends the body with no length, so it ends only when the connection
  // closes.
  int status = 200;
  std::string body;
  bool content_length = true;
  // When set, this is sent in place of the body's real length, even when it is larger, so a client
  // can be told of a size it never receives.
  std::optional<std::uint64_t> announced{};  // a Content-Length of its own instead of the body's
  // 16,384 writes of 64 KiB make up the 1 GiB, and the first failed write stops them.
  bool endless = false;  // zeros after the body until the peer goes (1 GiB at most)
  std::size_t piece = 8192;  // the body is written in TLS records of this size
};

// One request as the server read it; a header repeated within one request keeps only its last
// value.
struct Seen {
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A TLS server on a thread of its own that answers each request from a route table and records
// what it was asked. Tests set routes, point the updater at url() and read seen() afterwards.
class HttpsServer {
 public:
  // Binds to loopback with port zero so the system picks a free port, which getsockname reads
  // back. The thread starts last, once the context, socket and port are ready.
  HttpsServer() {
    // A peer that stops reading mid-body ends the write, not the test.
    std::signal(SIGPIPE, SIG_IGN);
    auto& m = Material::get();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, (m.dir / "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (m.dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("server certificate");
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // Setting stop_ ends the loop within one 50 ms poll after any connection being served finishes.
  // The listening socket is closed only after the thread is gone.
  ~HttpsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Replaces any earlier reply for the same path and may be called while the server runs; each
  // request copies the reply under the lock.
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  // A copy in arrival order that includes unrouted requests, so a test can count requests and see
  // which endpoints were tried.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Serves one connection at a time on this thread, so requests are handled strictly in order. The
  // 5 s send and receive timeouts keep a stalled peer from holding the loop indefinitely.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      serve(c);
      close(c);
    }
  }

  // Reads the request head up to the blank line (64 KiB at most), parses the request line and
  // headers, looks up the route, writes one reply and closes with a TLS shutdown. A failed
  // handshake writes nothing.
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      Seen s;
      std::istringstream lines(head);
      std::string line, method;
      std::getline(lines, line);
      // The path is the whole request target as sent, query included, and it is the routing key.
      std::istringstream(line) >> method >> s.path;
      // Header lines still end in \r after getline splits on \n, so the empty line that ends the
      // head reads as "\r".
      while (std::getline(lines, line) && line != "\r") {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names are lowercased, so tests look them up as "accept" or "x-channel" whatever
        // case the client used.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (!value.empty() && value.back() == '\r') value.pop_back();
        s.headers[name] = value;
      }
      // Paths with no route get a 404 with the body "not found".
      Reply reply{404, "not found", true};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        if (auto it = routes_.find(s.path); it != routes_.end()) reply = it->second;
      }
      // The reason phrase is always X, so any reason text a client reports, such as Not Found,
      // comes from the status code alone.
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
      // A 204 reply carries no body and no Content-Length.
      if (reply.status == 204) reply.body.clear();
      // An announced length takes precedence over content_length; with neither, the body ends only
      // when the connection closes.
      if (reply.announced)
        out += "Content-Length: " + std::to_string(*reply.announced) + "\r\n";
      else if (reply.content_length && reply.status != 204)
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      out += "\r\n";
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      // The body goes out in writes of at most piece bytes. That is 8192 by default, and with
      // piece 16 a 256 KiB body takes 16,384 writes.
      for (std::size_t off = 0; off < reply.body.size(); off += reply.piece) {
        std::size_t n = std::min<std::size_t>(reply.piece, reply.body.size() - off);
        if (SSL_write(ssl, reply.body.data() + off, static_cast<int>(n)) <= 0) break;
      }
      // Runs after the whole real body, so an endless reply is a valid archive followed by zeros.
      if (reply.endless) {
        const std::string zeros(65536, '\0');
        for (int i = 0; i < 16384; ++i)
          if (SSL_write(ssl, zeros.data(), static_cast<int>(zeros.size())) <= 0) break;
      }
      // Sends close_notify, so a body without Content-Length ends cleanly and not as a truncated
      // connection.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<Seen> seen_;
};

// ---- archives ---------------------------------------------------------------

struct Entry {
  // Hardlink and Symlink use data as the link target; Dir and Fifo ignore it.
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string path;
  std::string data;  // file contents, or link target
  int mode = 0644;
};

// Builds a gzip-compressed restricted pax tar in memory: the write callback appends every
// compressed block to out, and each entry gets its path, permissions, a fixed mtime and its type.
// Hard links are written as regular entries that name their target and carry no data; only File
// entries carry content. Return codes from libarchive are not checked.
std::string make_tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    archive_write_header(a, ae);
    if (e.kind == Entry::File) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// One top folder named velmora holding the program (its text names the version), a lib folder with
// a 100,000-byte data file, and a relative symlink to that file. Once installed, the top folder
// becomes the app folder, which leaves four paths.
std::vector<Entry> good_tree(const std::string& version) {
  return {
      {Entry::Dir, "velmora", "", 0755},
      {Entry::File, "velmora/velmora", "program " + version, 0755},
      {Entry::Dir, "velmora/lib", "", 0755},
      {Entry::File, "velmora/lib/data.txt", std::string(100000, 'd'), 0644},
      {Entry::Symlink, "velmora/data", "lib/data.txt", 0777},
  };
}

// Every path below `root` with its kind and contents.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The iterator does not follow symlinks by default, so a link is recorded by its target text.
  // Keys are relative paths such as lib/data.txt; values are "dir", "link:" plus the target, or
  // "file:" plus the bytes.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    if (e.is_symlink())
      out[rel] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel] = "dir";
    else
      out[rel] = "file:" + read_file(e.path());
  }
  return out;
}

// Sorted, so listings compare equal whatever order the directory yields.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- calling the plugin -----------------------------------------------------

class RecordingChannel : public velmora::fw::Channel {
 public:
  // Records every JSON message sent on it under its mutex. Harness hands this channel out for any
  // onEvent value, so tests pass both "__CHANNEL__:7" and 1.
  std::uint32_t id() const override { return 7; }
  velmora::fw::Status send_json(const json& m) override {
    std::lock_guard lock(mu);
    messages.push_back(m);
    return {};
  }
  // Binary sends fail, so a plugin that sends binary progress gets an error back.
  velmora::fw::Status send_binary(std::vector<std::uint8_t>) override {
    return velmora::fw::Error("unexpected binary message");
  }
  std::vector<json> all() {
    std::lock_guard lock(mu);
    return messages;
  }
  std::mutex mu;
  std::vector<json> messages;
};

// ok with value after resolve; not ok with error text after reject, or after a timeout in
// Harness::call.
struct Answer {
  bool ok = false;
  json value;
  std::string error;
};

// Turns the responder's answer into a future. Only the first resolve or reject settles it: done_
// prevents a second set_value, which would throw.
class PromiseResponder : public velmora::fw::Responder {
 public:
  void resolve(json v) override { settle({true, std::move(v), {}}); }
  void reject(std::string text) override { settle({false, nullptr, std::move(text)}); }
  std::future<Answer> future() { return promise_.get_future(); }

 private:
  void settle(Answer a) {
    if (!done_.exchange(true)) promise_.set_value(std::move(a));
  }
  std::atomic<bool> done_{false};
  std::promise<Answer> promise_;
};

// Counts restarts atomically, since the plugin may call restart from another thread after
// answering.
class App : public velmora::testing::TestApp {
 public:
  using TestApp::TestApp;
  void restart() override { restarts.fetch_add(1); }
  // Restart follows the answer; waits up to 5 s for it.
  bool restarted() const {
    // Polls up to 500 times at 10 ms intervals, the 5 s named above, then reports whether any
    // restart came.
    for (int i = 0; i < 500 && restarts.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return restarts.load() > 0;
  }
  std::atomic<int> restarts{0};
};

// Sets up one updater plugin in a temporary root. home holds the app's own folders, and opt/app is
// the install folder with program 1.0.0 and lib/data.txt, snapshotted into before. The config
// gives endpoints, the public key (the release key when none is given) and a Windows install mode.
// UpdaterOptions point at the install folder, the test CA file (so the server's certificate is
// trusted) and the limits. A failing setup throws.
class Harness {
 public:
  explicit Harness(std::vector<std::string> endpoints, const std::string& pubkey = "",
                   updater::Limits limits = {}) {
    char templ[] = "/tmp/velmora-updater-app-XXXXXX";
    root = mkdtemp(templ);
    app = std::make_unique<App>(root / "home");
    fs::create_directories(root / "opt" / "app" / "lib");
    install_dir = root / "opt" / "app";
    write_file(install_dir / "velmora", "program 1.0.0");
    write_file(install_dir / "lib" / "data.txt", "old data");
    before = snapshot(install_dir);
    app->mutable_context().plugins["updater"] = {
        {"endpoints", endpoints},
        {"pubkey", pubkey.empty() ? Material::get().release_pub_b64 : pubkey},
        {"windows", {{"installMode", "passive"}}}};
    UpdaterOptions o;
    o.install_dir = install_dir;
    o.ca_file = Material::get().dir / "ca.pem";
    o.limits = limits;
    plugin = std::make_shared<UpdaterPlugin>(o);
    auto st = plugin->setup(*app);
    if (!st) throw std::runtime_error(st.error().message());
  }
  ~Harness() { fs::remove_all(root); }

  // Sends one command the way the IPC layer would. The full name is plugin:updater| plus the
  // command, raw carries a bytes payload when set, and channel_from returns the given channel or
  // an error when there is none. invoke must accept the command. The answer is awaited for 30 s,
  // and a missing answer becomes a failed Answer with its own text.
  Answer call(const std::string& command, json args,
              std::shared_ptr<RecordingChannel> channel = nullptr,
              std::optional<std::vector<std::uint8_t>> raw = std::nullopt) {
    auto responder = std::make_shared<PromiseResponder>();
    velmora::fw::InvokeRequest req;
    req.command = "plugin:updater|" + command;
    req.window_label = "main";
    req.args = std::move(args);
    req.raw = std::move(raw);
    req.responder = responder;
    req.channel_from = [channel](const json&) -> velmora::fw::Result<velmora::fw::ChannelPtr> {
      if (!channel) return velmora::fw::Error("no channel");
      return velmora::fw::ChannelPtr(channel);
    };
    auto fut = responder->future();
    EXPECT_TRUE(plugin->invoke(*app, command, req));
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return {false, nullptr, "no answer within 30 s"};
    return fut.get();
  }

  // True only when every path, kind and content matches the snapshot taken at construction.
  bool untouched() const { return snapshot(install_dir) == before; }

  fs::path root, install_dir;
  std::map<std::string, std::string> before;
  std::unique_ptr<App> app;
  std::shared_ptr<UpdaterPlugin> plugin;
};

// A manifest with one platform entry, keyed linux-x86_64 unless another key is given. Harness's
// app reports version 1.0.0, so any greater version is an update.
json manifest(const std::string& version, const std::string& url, const std::string& sig,
              const std::string& key = "linux-x86_64") {
  return {{"version", version},
          {"notes", "Notes for " + version},
          {"pub_date", "2026-05-01T12:00:00Z"},
          {"platforms", {{key, {{"url", url}, {"signature", sig}}}}}};
}

// ---- tests ------------------------------------------------------------------

TEST(SemVer, OrdersByPrecedence) {
  // Each version is greater than the one before it.
  const char* ordered[] = {"0.9.0",         "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
                           "1.0.0+build.1", "1.0.0+build.2", "1.0.1",         "1.2.0",
                           "2.0.0",         "10.0.0"};
  // Checks precedence pairwise, each version against the next. Pre-releases sort below their
  // release, numeric identifiers compare as numbers (beta.2 below beta.11, 2.0.0 below 10.0.0),
  // and build metadata sorts after the plain release. Each parse must also print back exactly as
  // written.
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    auto a = updater::SemVer::parse(ordered[i - 1]);
    auto b = updater::SemVer::parse(ordered[i]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(*a, *b) << ordered[i - 1] << " < " << ordered[i];
    EXPECT_EQ(b->to_string(), ordered[i]);
  }
  // Refused: a missing part, a leading zero in a number or numeric pre-release, an empty
  // pre-release or build, a v prefix, letters in place of numbers, and the empty string.
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "v1.0.0", "1.0.0+", "a.b.c", ""})
    EXPECT_FALSE(updater::SemVer::parse(bad)) << bad;
}

// A manifest of an update to 2.0.0 with a member of its own `levels` arrays deep.
std::string deep_manifest(std::size_t levels, const std::string& pkg) {
  // The dumped object loses its closing brace so the extra member can be appended: for levels 2
  // the text ends ,"extra":[[]]}. The outer object is a level of its own, so kJsonMaxDepth - 1
  // arrays reach the bound exactly and kJsonMaxDepth arrays pass it.
  std::string text = json({{"version", "2.0.0"}, {"url", pkg}, {"signature", "s"}}).dump();
  text.pop_back();
  return text + R"(,"extra":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Each case gets its own route, named after it, and a fresh Harness at version 1.0.0. A null
// answer means no update: no content, or an equal, lower or pre-release-of-current version. Even a
// lower version for another platform gives null, so the version is weighed before the platform is
// looked up. A greater version with a missing platform, url, signature or version, a bad date, bad
// JSON, too deep nesting or a failing status is an error.
TEST(UpdaterCheck, AnswersByManifestAndStatus) {
  HttpsServer server;
  const std::string pkg = server.url("/pkg.tar.gz");
  json darwin_only = manifest("2.0.0", pkg, "sig", "darwin-aarch64");
  json no_url = {{"version", "2.0.0"}, {"signature", "sig"}};
  json no_sig = {{"version", "2.0.0"}, {"url", pkg}};
  struct Case {
    std::string name;
    Reply reply;
    json args;
    std::string expect_version;  // empty: null answer unless expect_error is set
    std::string expect_error;
  };
  const std::vector<Case> cases = {
      {"no-content", {204, ""}, json::object(), "", ""},
      {"equal", {200, manifest("1.0.0", pkg, "sig").dump()}, json::object(), "", ""},
      {"lower", {200, manifest("0.9.0", pkg, "sig").dump()}, json::object(), "", ""},
      {"pre-release-of-current", {200, manifest("1.0.0-rc.1", pkg, "s").dump()}, {}, "", ""},
      {"greater", {200, manifest("2.0.0", pkg, "sig").dump()}, json::object(), "2.0.0", ""},
      {"v-prefix", {200, manifest("v1.0.1-beta.1", pkg, "s").dump()}, {}, "1.0.1-beta.1", ""},
      {"top-level-url",
       {200, json({{"version", "1.1.0"}, {"url", pkg}, {"signature", "s"}}).dump()},
       {},
       "1.1.0",
       ""},
      {"name-for-version",
       {200, json({{"name", "1.1.0"}, {"url", pkg}, {"signature", "s"}}).dump()},
       {},
       "1.1.0",
       ""},
      {"missing-platform",
       {200, darwin_only.dump()},
       json::object(),
       "",
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found "
       "in the response `platforms` object"},
      {"missing-platform-older",
       {200, manifest("0.9.0", pkg, "sig", "darwin-aarch64").dump()},
       json::object(),
       "",
       ""},
      {"target-not-found",
       {200, darwin_only.dump()},
       {{"target", "windows-x86_64"}},
       "",
       "the platform `windows-x86_64` was not found in the response `platforms` object"},
      {"target-found", {200, darwin_only.dump()}, {{"target", "darwin-aarch64"}}, "2.0.0", ""},
      {"no-url",
       {200, no_url.dump()},
       {},
       "",
       "the `url` field was not set on the updater response"},
      {"no-signature",
       {200, no_sig.dump()},
       {},
       "",
       "the `signature` field was not set on the updater response"},
      {"no-version",
       {200, json({{"url", pkg}, {"signature", "s"}}).dump()},
       {},
       "",
       "missing field `version`"},
      {"bad-date",
       {200,
        json({{"version", "2.0.0"}, {"url", pkg}, {"signature", "s"}, {"pub_date", "May"}}).dump()},
       {},
       "",
       "invalid value for `pub_date`: \"May\" is not an RFC 3339 date-time"},
      {"not-json",
       {200, "{\"version\":"},
       {},
       "",
       "the update response from " + server.url("/not-json") + " is not valid JSON"},
      // Nested past the bound of 512 levels, however deep: refused before it is all read.
      {"too-deep",
       {200, deep_manifest(velmora::fw::kJsonMaxDepth, pkg)},
       {},
       "",
       "the update response from " + server.url("/too-deep") + " is nested too deeply"},
      {"far-too-deep",
       {200, std::string(200'000, '[') + std::string(200'000, ']')},
       {},
       "",
       "the update response from " + server.url("/far-too-deep") + " is nested too deeply"},
      // At the bound, the manifest is read and answered whole.
      {"deep-at-bound", {200, deep_manifest(velmora::fw::kJsonMaxDepth - 1, pkg)}, {}, "2.0.0", ""},
      {"not-found", {404, "nope"}, {}, "", "Could not fetch a valid release JSON from the remote"},
      {"server-error",
       {500, "oops"},
       {},
       "",
       "Could not fetch a valid release JSON from the remote"},
  };
  // SCOPED_TRACE names the case in any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/" + c.name, c.reply);
    Harness h({server.url("/" + c.name)});
    Answer a = h.call("check", c.args);
    if (!c.expect_error.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, c.expect_error);
    } else if (c.expect_version.empty()) {
      EXPECT_TRUE(a.ok) << a.error;
      EXPECT_TRUE(a.value.is_null()) << a.value.dump();
    } else {
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(a.value.at("version"), c.expect_version);
      // Both sides pass through the same json type before dump, so key order does not matter. The
      // answer must hold the whole manifest, not just the chosen platform.
      EXPECT_EQ(a.value.at("rawJson").dump(), json::parse(c.reply.body).dump());
    }
  }
}

// The check walks the endpoints in order, so a 500 from the first falls through to the second.
// Placeholders are filled whether written as {{name}} or with percent-encoded braces: here target
// is linux, arch is x86_64, current_version is 1.0.0 and bundle_type is appimage. The caller's
// headers go with the check and carry over to the download.
TEST(UpdaterCheck, SendsTemplatedRequestAndDescribesTheUpdate) {
  velmora::fw::log::Capture capture;
  HttpsServer server;
  json m = manifest("2.0.0", server.url("/generic.tar.gz"), "generic-sig");
  m["platforms"]["linux-x86_64-appimage"] = {{"url", server.url("/appimage.tar.gz")},
                                             {"signature", "appimage-sig"}};
  m["extra"] = {{"kept", true}};
  server.route("/broken", {500, "down"});
  server.route("/linux/x86_64/1.0.0/appimage", {200, m.dump()});
  // The first endpoint fails, the second answers; the encoded form gets an encoded value.
  Harness h({server.url("/broken"),
             server.url("/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}")});
  Answer a = h.call("check", {{"headers", {{"X-Channel", "beta"}}}, {"timeout", 20000}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.at("rid").is_number_unsigned());
  EXPECT_EQ(a.value.at("currentVersion"), "1.0.0");
  EXPECT_EQ(a.value.at("version"), "2.0.0");
  EXPECT_EQ(a.value.at("date"), "2026-05-01T12:00:00Z");
  EXPECT_EQ(a.value.at("body"), "Notes for 2.0.0");
  EXPECT_EQ(a.value.at("rawJson"), m);

  // Exactly two requests: the failing endpoint and the templated one, which carries the default
  // Accept and User-Agent next to the caller's header.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/broken");
  EXPECT_EQ(seen[1].path, "/linux/x86_64/1.0.0/appimage");
  EXPECT_EQ(seen[1].headers["accept"], "application/json");
  EXPECT_EQ(seen[1].headers["user-agent"], "velmora-updater/1.0.0");
  EXPECT_EQ(seen[1].headers["x-channel"], "beta");

  // The package-kind platform key is preferred; its URL is what download fetches.
  auto channel = std::make_shared<RecordingChannel>();
  // The appimage key wins over plain linux-x86_64, so download asks for /appimage.tar.gz. That
  // path has no route, and the 404 ends the download before any progress message.
  Answer d =
      h.call("download", {{"rid", a.value.at("rid")}, {"onEvent", "__CHANNEL__:7"}}, channel);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "Download request failed with status: 404 Not Found");
  seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/appimage.tar.gz");
  EXPECT_EQ(seen[2].headers["accept"], "application/octet-stream");
  EXPECT_EQ(seen[2].headers["x-channel"], "beta");  // the check's headers carry over
  EXPECT_TRUE(channel->all().empty());

  // Every log line written during the test carries the updater's target prefix.
  auto entries = capture.entries();
  EXPECT_FALSE(entries.empty());
  for (const auto& e : entries)
    EXPECT_TRUE(e.target.starts_with("velmora_framework::plugins::updater")) << e.target;
}

// An update returned by check is a resource that the page can close through the resources plugin.
// After closing, download and a second close both report the id as invalid, and close without rid
// fails on its arguments. The updater is added to the app first, so the app's plugin list holds it
// by name.
TEST(UpdaterCheck, PageLetsAnUpdateGo) {
  HttpsServer server;
  server.route("/latest.json", {200, manifest("2.0.0", server.url("/app.tar.gz"), "sig").dump()});
  Harness h({server.url("/latest.json")});
  h.app->add_plugin(h.plugin);
  velmora::fw::PluginPtr resources;
  for (auto& p : velmora::fw::plugins::core::plugins())
    if (p->name() == "resources") resources = p;
  ASSERT_TRUE(resources);
  // Invokes the resources plugin directly, as the page would, and waits at most 5 s.
  auto close = [&](json args) {
    auto responder = std::make_shared<PromiseResponder>();
    velmora::fw::InvokeRequest req;
    req.command = "plugin:resources|close";
    req.window_label = "main";
    req.args = std::move(args);
    req.responder = responder;
    auto fut = responder->future();
    EXPECT_TRUE(resources->invoke(*h.app, "close", req));
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return fut.get();
  };

  Answer c = h.call("check", json::object());
  ASSERT_TRUE(c.ok) << c.error;
  const json rid = c.value.at("rid");
  Answer closed = close({{"rid", rid}});
  EXPECT_TRUE(closed.ok) << closed.error;
  EXPECT_TRUE(closed.value.is_null());
  // The update is gone: neither download nor a second close finds it.
  const std::string gone = "resource id " + rid.dump() + " is invalid";
  auto channel = std::make_shared<RecordingChannel>();
  EXPECT_EQ(h.call("download", {{"rid", rid}, {"onEvent", 1}}, channel).error, gone);
  EXPECT_EQ(close({{"rid", rid}}).error, gone);
  EXPECT_EQ(close(json::object()).error,
            "invalid args `rid` for command `close`: command close missing required key rid");
  // Only the check reached the server.
  EXPECT_TRUE(server.seen().size() == 1u);  // nothing was downloaded
}

TEST(UpdaterCheck, RefusesPlainHttpEndpoint) {
  HttpsServer server;
  std::string http = server.url("/latest.json");
  // Replacing the five characters of https with http keeps host, port and path. The empty seen
  // list shows the refusal happens before any connection.
  http.replace(0, 5, "http");
  Harness h({http});
  Answer a = h.call("check", json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_TRUE(server.seen().empty());
}

// Each mode signs the same archive differently: prehashed with a trusted comment naming version
// 2.0.0, legacy with no version in the comment, and a version with a v prefix. The first two modes
// go through download and then install with separate resource ids; the third uses
// download_and_install. All of them restart after installing and leave the new tree in place.
TEST(UpdaterInstall, InstallsSignedGreaterVersion) {
  struct Mode {
    std::string name;
    std::string comment;
    bool legacy;
    bool use_download_and_install;
  };
  const std::vector<Mode> modes = {
      {"prehashed-with-version", "timestamp:1700000000\tfile:app.tar.gz\tversion:2.0.0", false,
       false},
      {"legacy-without-version", "timestamp:1700000000\tfile:app.tar.gz", true, false},
      {"v-prefixed-version", "version:v2.0.0", false, true},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    HttpsServer server;
    std::string tar = make_tar_gz(good_tree("2.0.0"));
    std::string sig = Material::get().sign(tar, mode.comment, "release", mode.legacy);
    server.route("/latest.json", {200, manifest("2.0.0", server.url("/app.tar.gz"), sig).dump()});
    server.route("/app.tar.gz", {200, tar});
    Harness h({server.url("/latest.json")});
    Answer c = h.call("check", json::object());
    ASSERT_TRUE(c.ok) << c.error;
    auto channel = std::make_shared<RecordingChannel>();
    json args = {{"rid", c.value.at("rid")}, {"onEvent", "__CHANNEL__:7"}};
    if (mode.use_download_and_install) {
      args["restartAfterInstall"] = true;
      Answer r = h.call("download_and_install", args, channel);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.value.is_null());
    } else {
      Answer d = h.call("download", args, channel);
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_TRUE(h.untouched());  // downloading installs nothing
      // install takes two ids: updateRid from the check's answer and bytesRid from the download's
      // answer.
      Answer i = h.call(
          "install",
          {{"updateRid", c.value.at("rid")}, {"bytesRid", d.value}, {"restartAfterInstall", true}});
      ASSERT_TRUE(i.ok) << i.error;
      EXPECT_TRUE(i.value.is_null());
      // Install consumed the bytes.
      Answer again = h.call("install", {{"updateRid", c.value.at("rid")}, {"bytesRid", d.value}});
      EXPECT_EQ(again.error, "resource id " + d.value.dump() + " is invalid");
    }
    // App::restarted polls, since the restart may follow the answer.
    EXPECT_TRUE(h.app->restarted());

    // Progress: Started with the length, pieces adding up to it, then Finished.
    auto msgs = channel->all();
    // At least Started, one Progress and Finished; with 8192-byte server writes the progress may
    // arrive in several messages.
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs.front(),
              json({{"event", "Started"}, {"data", {{"contentLength", tar.size()}}}}));
    EXPECT_EQ(msgs.back(), json({{"event", "Finished"}}));
    std::size_t total = 0;
    // Every message between the first and the last is Progress, and their chunk lengths must sum
    // to the archive size exactly.
    for (std::size_t i = 1; i + 1 < msgs.size(); ++i) {
      EXPECT_EQ(msgs[i].at("event"), "Progress");
      total += msgs[i].at("data").at("chunkLength").get<std::size_t>();
    }
    EXPECT_EQ(total, tar.size());

    auto after = snapshot(h.install_dir);
    EXPECT_EQ(after["velmora"], "file:program 2.0.0");
    EXPECT_EQ(after["lib/data.txt"], "file:" + std::string(100000, 'd'));
    EXPECT_EQ(after["data"], "link:lib/data.txt");
    // Four paths: velmora, lib, lib/data.txt and data; the archive's top folder became the app
    // folder itself.
    EXPECT_EQ(after.size(), 4u);
    // The program's 0755 mode survives, so it stays executable.
    EXPECT_NE(fs::status(h.install_dir / "velmora").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    // No staging folder or backup is left beside the app.
    EXPECT_EQ(names_in(h.install_dir.parent_path()), std::vector<std::string>{"app"});
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(h.install_dir);
    EXPECT_LT(age, std::chrono::minutes(5));
  }
}

// With no Content-Length, the Started message carries a null contentLength. restartAfterInstall is
// absent, so no restart follows.
TEST(UpdaterInstall, ContentLengthUnknown) {
  HttpsServer server;
  std::string tar = make_tar_gz(good_tree("2.0.0"));
  std::string sig = Material::get().sign(tar, "version:2.0.0");
  server.route("/latest.json", {200, manifest("2.0.0", server.url("/app.tar.gz"), sig).dump()});
  server.route("/app.tar.gz", {200, tar, false});
  Harness h({server.url("/latest.json")});
  Answer c = h.call("check", json::object());
  ASSERT_TRUE(c.ok) << c.error;
  auto channel = std::make_shared<RecordingChannel>();
  Answer r = h.call("download_and_install", {{"rid", c.value.at("rid")}, {"onEvent", 1}}, channel);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(h.app->restarts.load(), 0);
  auto msgs = channel->all();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), json({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  EXPECT_EQ(snapshot(h.install_dir)["velmora"], "file:program 2.0.0");
}

// Every case fails in download_and_install. Each must leave the install folder as it was, with no
// restart, nothing beside it and no file at the paths the bad entries named. The cases cover a
// tampered byte, a signature over another version, another key, a signature that is not Base64,
// entries and links leaving the app folder, a fifo, two top-level folders, bytes that are no
// archive, a plain-http package URL and a 404.
TEST(UpdaterInstall, RefusesBadUpdatesAndLeavesTheAppUntouched) {
  auto& m = Material::get();
  const std::string good = make_tar_gz(good_tree("2.0.0"));
  std::string flipped = good;
  // XOR with 1 flips the lowest bit of the middle byte. The signature is made over the good bytes,
  // so verification must fail.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);

  // Appends the extra entries after the whole good tree, so the bad entry comes last and earlier
  // entries unpack before it is met.
  auto with = [](std::vector<Entry> extra) {
    auto t = good_tree("2.0.0");
    t.insert(t.end(), extra.begin(), extra.end());
    return make_tar_gz(t);
  };
  const std::string dotdot = with({{Entry::File, "velmora/../../escaped.txt", "x", 0644}});
  const std::string absolute = with({{Entry::File, "/tmp/velmora-absolute-entry.txt", "x", 0644}});
  const std::string link_out = with({{Entry::Symlink, "velmora/etc", "../../../etc", 0777}});
  const std::string link_abs = with({{Entry::Symlink, "velmora/passwd", "/etc/passwd", 0777}});
  const std::string hard_out = with({{Entry::Hardlink, "velmora/h", "other/file", 0644}});
  const std::string fifo = with({{Entry::Fifo, "velmora/pipe", "", 0644}});
  const std::string two_tops = with({{Entry::Dir, "second", "", 0755}});

  struct Case {
    std::string name;
    std::string served;       // the bytes the server sends
    std::string signed_data;  // the bytes the signature covers
    std::string comment;
    std::string key;
    std::string expect;  // the whole error text, or its start when it ends in "..."
    bool http = false;
    int status = 200;
    std::string signature_override;
  };
  const std::string v200 = "version:2.0.0";
  // Positional order of each case: name, served bytes, signed bytes, trusted comment, key,
  // expected text, http, status, signature override.
  const std::vector<Case> cases = {
      {"flipped-byte", flipped, good, v200, "release", "Signature verification failed", false, 200,
       ""},
      {"other-version", good, good, "timestamp:1\tversion:2.0.1", "release",
       "The update was signed for version 2.0.1 but the update endpoint announced version 2.0.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release.",
       false, 200, ""},
      {"other-key", good, good, v200, "other", "the update was signed with key ...", false, 200,
       ""},
      {"not-base64", good, good, v200, "release",
       "the update signature /tmp/app.tar.gz.sig is not valid Base64: ...", false, 200,
       "/tmp/app.tar.gz.sig"},
      {"dot-dot", dotdot, dotdot, v200, "release",
       "the update archive entry \"velmora/../../escaped.txt\" is outside the app folder", false,
       200, ""},
      {"absolute", absolute, absolute, v200, "release",
       "the update archive entry \"/tmp/velmora-absolute-entry.txt\" is outside the app folder",
       false, 200, ""},
      {"symlink-outside", link_out, link_out, v200, "release",
       "the update archive link \"velmora/etc\" points outside the app folder (\"../../../etc\")",
       false, 200, ""},
      {"symlink-absolute", link_abs, link_abs, v200, "release",
       "the update archive link \"velmora/passwd\" points outside the app folder "
       "(\"/etc/passwd\")",
       false, 200, ""},
      {"hardlink-outside", hard_out, hard_out, v200, "release",
       "the update archive link \"velmora/h\" points outside the app folder (\"other/file\")",
       false, 200, ""},
      {"fifo", fifo, fifo, v200, "release",
       "the update archive entry \"velmora/pipe\" is a device file, fifo or socket, which an "
       "update may not hold",
       false, 200, ""},
      {"two-top-level", two_tops, two_tops, v200, "release",
       "the update archive must hold exactly one top-level folder", false, 200, ""},
      {"not-an-archive", "plain text", "plain text", v200, "release",
       "failed to unpack the update: ...", false, 200, ""},
      {"http-download", good, good, v200, "release",
       "the update download URL {url} does not use the `https` protocol", true, 200, ""},
      {"download-404", good, good, v200, "release",
       "Download request failed with status: 404 Not Found", false, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    // A case with its own signature text skips signing; not-base64 supplies a path string that is
    // not valid Base64.
    std::string sig = c.signature_override.empty() ? m.sign(c.signed_data, c.comment, c.key)
                                                   : c.signature_override;
    std::string pkg = server.url("/app.tar.gz");
    // Only the package URL turns to http; the manifest itself is still fetched over https.
    if (c.http) pkg.replace(0, 5, "http");
    server.route("/latest.json", {200, manifest("2.0.0", pkg, sig).dump()});
    server.route("/app.tar.gz", {c.status, c.served});
    Harness h({server.url("/latest.json")});
    Answer check = h.call("check", json::object());
    ASSERT_TRUE(check.ok) << check.error;
    auto channel = std::make_shared<RecordingChannel>();
    Answer r =
        h.call("download_and_install", {{"rid", check.value.at("rid")}, {"onEvent", 1}}, channel);
    EXPECT_FALSE(r.ok);
    std::string expect = c.expect;
    // {url} in the expected text becomes the package URL that the manifest announced.
    if (auto at = expect.find("{url}"); at != std::string::npos) expect.replace(at, 5, pkg);
    // A trailing ... means the error only has to start with the text before it, for messages whose
    // end varies.
    if (expect.ends_with("...")) {
      std::string head = expect.substr(0, expect.size() - 3);
      EXPECT_TRUE(r.error.starts_with(head)) << r.error;
    } else {
      EXPECT_EQ(r.error, expect);
    }
    EXPECT_TRUE(h.untouched());
    EXPECT_EQ(h.app->restarts.load(), 0);
    // Staging folders and backups sit beside the app folder, so after a refusal the parent must
    // hold only app.
    EXPECT_EQ(names_in(h.install_dir.parent_path()), std::vector<std::string>{"app"});
    // The dot-dot entry and the absolute entry would have landed at these paths had they been
    // unpacked.
    EXPECT_FALSE(fs::exists(h.root / "escaped.txt"));
    EXPECT_FALSE(fs::exists(h.root / "opt" / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/velmora-absolute-entry.txt"));
  }
}

// Runs install_archive with injected operations. The atomic exchange always fails with EINVAL,
// which forces the fallback of renames, and the rename wrapper can fail the move of the new tree
// out of its staging folder or the move of the backup back. With no failure the new app lands, and
// when only the move fails the old app is restored. When the restore also fails, the old app is
// left under the backup name and the error says where.
TEST(UpdaterInstall, FallsBackToMovesWhenExchangeIsRefused) {
  char templ[] = "/tmp/velmora-updater-moves-XXXXXX";
  fs::path root = mkdtemp(templ);
  const std::string tar = make_tar_gz(good_tree("2.0.0"));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(tar.data()), tar.size());
  // Each case starts from an emptied root holding only app/velmora at 1.0.0, and this returns that
  // tree's snapshot.
  auto fresh_app = [&] {
    fs::remove_all(root);
    fs::create_directories(root / "app");
    write_file(root / "app" / "velmora", "program 1.0.0");
    return snapshot(root / "app");
  };
  auto refuse_exchange = [](const fs::path&, const fs::path&) {
    errno = EINVAL;
    return -1;
  };
  // The new tree lives in a staging folder beside the app whose name begins .app.update-, so a
  // move from inside it is the move of the new app.
  auto is_new_app = [](const fs::path& from) {
    return from.parent_path().filename().string().starts_with(".app.update-");
  };
  // The backup takes the app folder's name plus " (previous version)", beside it.
  const std::string backup = (root / "app (previous version)").string();

  struct Case {
    std::string name;
    bool fail_new_move;
    bool fail_restore;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"moves", false, false, ""},
      {"new-app-refused", true, false,
       "Failed to move the new app into place: Permission denied (os error 13)"},
      {"restore-refused", true, true,
       "failed to install the update and to restore the previous app, which was left at " + backup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = fresh_app();
    updater::InstallOps ops = updater::InstallOps::system();
    ops.exchange = refuse_exchange;
    // Taken from a separate system() copy, so the wrapper can still call the real rename after
    // applying the case's checks.
    auto real_rename = updater::InstallOps::system().rename;
    // Captures c by reference, so each case's wrapper sees that case's flags; errno carries the
    // reason into the error text.
    ops.rename = [&](const fs::path& from, const fs::path& to) {
      if ((c.fail_new_move && is_new_app(from)) || (c.fail_restore && from == backup)) {
        errno = EACCES;
        return -1;
      }
      return real_rename(from, to);
    };
    auto st = updater::install_archive(bytes, root / "app", ops);
    if (c.expect.empty()) {
      ASSERT_TRUE(st) << st.error().alternate();
      EXPECT_EQ(snapshot(root / "app")["velmora"], "file:program 2.0.0");
      EXPECT_EQ(names_in(root), std::vector<std::string>{"app"});
    } else {
      ASSERT_FALSE(st);
      // alternate() gives the full message; EACCES shows up as Permission denied (os error 13).
      EXPECT_EQ(st.error().alternate(), c.expect);
      if (c.fail_restore) {
        EXPECT_FALSE(fs::exists(root / "app"));
        EXPECT_EQ(snapshot(backup), before);
        EXPECT_EQ(names_in(root), std::vector<std::string>{"app (previous version)"});
      } else {
        EXPECT_EQ(snapshot(root / "app"), before);
        EXPECT_EQ(names_in(root), std::vector<std::string>{"app"});
      }
    }
  }
  fs::remove_all(root);
}

// Stale staging folders are folders named .app.update- plus exactly six letters or digits. The
// first install must remove the two planted ones. It must keep shorter, longer or underscored
// suffixes, another app's prefix, a plain file, a folder symlink of the right shape, and the
// staging folder of an install still running in another process. Once that process is killed and
// reaped, the next install removes its folder too.
TEST(UpdaterInstall, RemovesStagingFoldersLeftByEndedInstalls) {
  char templ[] = "/tmp/velmora-updater-stale-XXXXXX";
  fs::path root = mkdtemp(templ);
  fs::create_directories(root / "app");
  write_file(root / "app" / "velmora", "program 1.0.0");
  const std::string tar = make_tar_gz(good_tree("2.0.0"));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(tar.data()), tar.size());

  // What a process killed while unpacking leaves, and look-alikes that are not ours.
  fs::create_directories(root / ".app.update-Ab12Cd" / "velmora" / "lib");
  write_file(root / ".app.update-Ab12Cd" / "velmora" / "lib" / "data.txt", "half");
  fs::create_directories(root / ".app.update-zz99ZZ");
  const std::vector<std::string> kept = {".app.update-Ab12C", ".app.update-Ab12C_",
                                         ".app.update-Ab12Cde", ".other.update-Ab12Cd"};
  for (const auto& name : kept) fs::create_directories(root / name);
  write_file(root / ".app.update-Fi1eAA", "a file, not a staging folder");
  fs::create_directories(root / "elsewhere");
  write_file(root / "elsewhere" / "keep.txt", "kept");
  // A symlink to a real folder under a staging-shaped name; removing through it would delete
  // keep.txt, which is checked at the end.
  fs::create_directory_symlink(root / "elsewhere", root / ".app.update-Sy00mL");

  // An install that runs in another process holds its staging folder until it
  // ends: this one stops before the exchange until it is killed.
  int ready[2];
  // The pipe tells the parent how far the child got: x once the child reached the exchange with
  // its staging folder in place, e if install_archive returned before that.
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    updater::InstallOps ops = updater::InstallOps::system();
    // The child's exchange signals and then waits forever, so its staging folder stays until
    // SIGKILL; the return after the loop is never reached.
    ops.exchange = [&](const fs::path&, const fs::path&) {
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
      return -1;
    };
    (void)updater::install_archive(bytes, root / "app", ops);
    (void)!write(ready[1], "e", 1);
    // _exit skips atexit handlers and static destructors inherited from the parent.
    _exit(1);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'x') << "the other install failed before the exchange";
  std::vector<std::string> running;
  // The one name that is neither planted nor kept is the running child's staging folder.
  for (const auto& name : names_in(root)) {
    if (name.starts_with(".app.update-") && name != ".app.update-Ab12Cd" &&
        name != ".app.update-zz99ZZ" && name != ".app.update-Fi1eAA" &&
        name != ".app.update-Sy00mL" && std::find(kept.begin(), kept.end(), name) == kept.end())
      running.push_back(name);
  }
  ASSERT_EQ(running.size(), 1u);

  std::vector<std::string> want = kept;
  want.insert(want.end(), {"app", ".app.update-Fi1eAA", ".app.update-Sy00mL", "elsewhere"});
  auto expect_names = [&](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(root), names);
  };

  // The child is still alive here, so its folder must survive this install's cleanup.
  auto st = updater::install_archive(bytes, root / "app");
  ASSERT_TRUE(st) << st.error().alternate();
  EXPECT_EQ(snapshot(root / "app")["velmora"], "file:program 2.0.0");
  auto with_running = want;
  with_running.push_back(running[0]);
  expect_names(with_running);  // the leftovers are gone, the running install's folder is not

  // Reaping the child before the next install leaves its folder with no living owner.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  st = updater::install_archive(bytes, root / "app");
  ASSERT_TRUE(st) << st.error().alternate();
  expect_names(want);
  // The symlink was not followed: its target's content is intact.
  EXPECT_EQ(read_file(root / "elsewhere" / "keep.txt"), "kept");
  fs::remove_all(root);
}

// ---- bounds, links and modes ------------------------------------------------

// One gzip member holding `data`; members may follow one another in a stream.
std::string gzip_member(std::string_view data) {
  // Window bits of 15 + 16 select the gzip wrapper instead of zlib's. The output is sized from
  // deflateBound plus slack so a single Z_FINISH call completes, and anything short of
  // Z_STREAM_END throws. Concatenated members decode as one stream, which the zero runs rely on.
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  // total_out is the real compressed length; the rest of the buffer is dropped.
  out.resize(z.total_out);
  return out;
}

// A ustar header block.
std::string tar_header(const std::string& name, std::uint64_t size, char type, int mode,
                       const std::string& link = "") {
  // Builds the 512-byte header by hand. Name sits at 0; mode, uid and gid are 7 octal digits at
  // 100, 108 and 116; size is 11 octal digits at 124; mtime is at 136; type is at 156; the link
  // name is at 157; and the ustar magic with version 00 is at 257. Eleven octal digits hold sizes
  // below 8 GiB. field copies at most width bytes, so longer text is cut.
  std::string h(512, '\0');
  auto field = [&](std::size_t at, std::size_t width, const std::string& text) {
    h.replace(at, std::min(text.size(), width), text.substr(0, width));
  };
  auto octal = [](std::uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", digits, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  field(0, 100, name);
  field(100, 8, octal(static_cast<std::uint64_t>(mode), 7));
  field(108, 8, octal(0, 7));
  field(116, 8, octal(0, 7));
  field(124, 12, octal(size, 11));
  field(136, 12, octal(1700000000, 11));
  // The checksum field counts as eight spaces while the sum is taken, as ustar requires.
  field(148, 8, "        ");
  h[156] = type;
  field(157, 100, link);
  // The magic is built with an explicit length of 8, so the NUL inside "ustar\0" "00" is kept.
  field(257, 8,
        std::string("ustar\0"
                    "00",
                    8));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Written as six octal digits, a NUL and a space; the sum over 512 bytes fits in six digits.
  field(148, 8, octal(sum, 6) + std::string(1, '\0') + " ");
  return h;
}

// A valid archive whose one file holds `mib` MiB of zeros, plus `extra_blocks`
// blocks of 512 zeros: one gzip member per MiB, so a run of gibibytes costs a
// few megabytes.
std::string zero_run_archive(std::uint64_t mib, std::uint64_t extra_blocks) {
  // For mib 3 and extra_blocks 1, the zeros file declares 3,145,728 + 512 = 3,146,240 bytes, a
  // whole number of blocks, so no padding follows it.
  const std::uint64_t size = (mib << 20) + extra_blocks * 512;
  // The first member holds the folder header, then the program header with its 9 bytes padded by
  // 503 NULs to one block, then the zeros file's header; the file's data comes in later members.
  std::string out = gzip_member(
      tar_header("velmora/", 0, '5', 0755) + tar_header("velmora/velmora", 9, '0', 0755) +
      std::string("program 2").append(503, '\0') + tar_header("velmora/zeros", size, '0', 0644));
  const std::string mib_member = gzip_member(std::string(1 << 20, '\0'));
  // The same 1 MiB member is repeated; zeros compress to very little, so 2048 members stay a few
  // megabytes while declaring 2 GiB.
  for (std::uint64_t i = 0; i < mib; ++i) out += mib_member;
  // The extra blocks complete the file, and the two further 512-byte zero blocks mark the end of
  // the archive.
  out += gzip_member(std::string(extra_blocks * 512 + 1024, '\0'));  // and the end of the archive
  return out;
}

// A fresh installed app below a temporary root, removed at the end.
struct InstalledApp {
  // Unlike Harness, there is no server or signature: install calls install_archive directly with
  // system operations and the given limits.
  InstalledApp() {
    char templ[] = "/tmp/velmora-updater-bounds-XXXXXX";
    root = mkdtemp(templ);
    fs::create_directories(root / "app");
    write_file(root / "app" / "velmora", "program 1.0.0");
    before = snapshot(root / "app");
  }
  ~InstalledApp() { fs::remove_all(root); }
  velmora::fw::Status install(const std::string& tar, const updater::Limits& limits = {}) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(tar.data()), tar.size());
    return updater::install_archive(bytes, root / "app", updater::InstallOps::system(), limits);
  }
  // The app as it was, and nothing left beside it.
  void expect_untouched() {
    EXPECT_EQ(snapshot(root / "app"), before);
    EXPECT_EQ(names_in(root), std::vector<std::string>{"app"});
  }
  fs::path root;
  std::map<std::string, std::string> before;
};

// Targets are judged by resolving them against the links the archive makes, in any order, not by
// their text alone. With d pointing at ".", d/d/d is the folder itself, so d/d/d/../../.. climbs
// three levels out; the same text through real folders ends at the app folder. A target that
// passes through another archive link, or a link placed inside a linked folder, is refused even
// when it would end inside. A final component that is itself a link, as data is, is accepted.
TEST(UpdaterInstall, LinkTargetsAreJudgedByWhereTheyLead) {
  const std::string chain =
      "the update archive link \"velmora/e\" points outside the app folder "
      "(\"d/d/d/../../..\")";
  struct Case {
    std::string name;
    std::vector<Entry> links;
    std::string expect;  // empty: installed
  };
  const std::vector<Case> cases = {
      {"link-to-own-folder", {{Entry::Symlink, "velmora/d", ".", 0777}}, ""},
      {"chain-through-link",
       {{Entry::Symlink, "velmora/d", ".", 0777},
        {Entry::Symlink, "velmora/e", "d/d/d/../../..", 0777}},
       chain},
      {"chain-before-its-link",
       {{Entry::Symlink, "velmora/e", "d/d/d/../../..", 0777},
        {Entry::Symlink, "velmora/d", ".", 0777}},
       chain},
      {"same-path-without-the-link",
       {{Entry::Dir, "velmora/d/d/d", "", 0755},
        {Entry::Symlink, "velmora/e", "d/d/d/../../..", 0777}},
       ""},
      {"through-link-inside",
       {{Entry::Symlink, "velmora/l", "lib", 0777},
        {Entry::Symlink, "velmora/x", "l/data.txt", 0777}},
       "the update archive link \"velmora/x\" points outside the app folder (\"l/data.txt\")"},
      {"up-link-then-dot-dot",
       {{Entry::Symlink, "velmora/lib/up", "..", 0777},
        {Entry::Symlink, "velmora/x", "lib/up/..", 0777}},
       "the update archive link \"velmora/x\" points outside the app folder (\"lib/up/..\")"},
      {"from-inside-a-linked-folder",
       {{Entry::Symlink, "velmora/l", "lib", 0777}, {Entry::Symlink, "velmora/l/y", "z", 0777}},
       "the update archive link \"velmora/l/y\" points outside the app folder (\"z\")"},
      {"link-to-a-link", {{Entry::Symlink, "velmora/a", "data", 0777}}, ""},
      {"dot-dot-to-a-link", {{Entry::Symlink, "velmora/lib/b", "../data", 0777}}, ""},
      {"lexically-outside",
       {{Entry::Symlink, "velmora/o", "lib/../..", 0777}},
       "the update archive link \"velmora/o\" points outside the app folder (\"lib/../..\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = good_tree("2.0.0");
    tree.insert(tree.end(), c.links.begin(), c.links.end());
    InstalledApp app;
    auto st = app.install(make_tar_gz(tree));
    if (c.expect.empty()) {
      ASSERT_TRUE(st) << st.error().alternate();
      EXPECT_EQ(snapshot(app.root / "app")["velmora"], "file:program 2.0.0");
      for (const auto& l : c.links)
        if (l.kind == Entry::Symlink) {
          // The archive's top folder is the app folder, so velmora/ is dropped from the entry
          // path.
          fs::path where = app.root / "app" / fs::path(l.path).lexically_relative("velmora");
          EXPECT_EQ(fs::read_symlink(where).string(), l.data);
          // Where it leads stays inside the app folder.
          auto led = fs::weakly_canonical(where);
          EXPECT_TRUE(led.string().starts_with((app.root / "app").string())) << led;
        }
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().alternate(), c.expect);
      app.expect_untouched();
    }
  }
}

// The program, then a hard link to it carrying `mib` MiB of zeros of its own
// and `extra_blocks` blocks of 512 (a pax header tells its size, as pax
// archives may give a hard link data): a gzip member per MiB.
std::string hardlink_with_data(std::uint64_t mib, std::uint64_t extra_blocks) {
  // The file's size is the zero run plus the extra blocks: 3,146,240 for mib 3 and extra_blocks 1.
  const std::uint64_t size = (mib << 20) + extra_blocks * 512;
  std::string record = " size=" + std::to_string(size) + "\n";
  // A pax record starts with its own total length, digits included, so n is raised until the digit
  // count plus the rest equals n. For size 3146240 the rest, " size=3146240\n", is 14 bytes: 15
  // fails (2 + 14 = 16), 16 fits, giving "16 size=3146240\n".
  std::size_t n = record.size() + 1;
  while (std::to_string(n).size() + record.size() != n) ++n;
  record = std::to_string(n) + record;
  std::string pax = tar_header("velmora/PaxHeaders/h", record.size(), 'x', 0644) + record;
  // Pads the record to a whole block; the outer % 512 adds nothing when the record already fills
  // one.
  pax.append((512 - record.size() % 512) % 512, '\0');
  // The hard link header names velmora/velmora and declares the zero run as its own size, which
  // the pax size record also gives.
  std::string out = gzip_member(
      tar_header("velmora/", 0, '5', 0755) + tar_header("velmora/velmora", 9, '0', 0755) +
      std::string("program 2").append(503, '\0') + pax +
      tar_header("velmora/h", size, '1', 0755, "velmora/velmora"));
  const std::string mib_member = gzip_member(std::string(1 << 20, '\0'));
  for (std::uint64_t i = 0; i < mib; ++i) out += mib_member;
  out += gzip_member(std::string(extra_blocks * 512 + 1024, '\0'));
  return out;
}

// A hard link is accepted only when it names a regular file the archive has already written at
// that path, not reached through a link. A link, a folder, a missing or later path, a path through
// a symlink, or a file later replaced by a symlink is refused. Installed cases are checked entry
// by entry against the archive, and a hard link's own data counts toward the unpacked bound.
TEST(UpdaterInstall, HardLinksNameOnlyRegularFiles) {
  auto& m = Material::get();
  auto outside = [](const std::string& path, const std::string& target) {
    return "the update archive link \"" + path + "\" points outside the app folder (\"" + target +
           "\")";
  };
  auto with = [](std::vector<Entry> extra) {
    auto t = good_tree("2.0.0");
    t.insert(t.end(), extra.begin(), extra.end());
    return make_tar_gz(t);
  };
  // d/e/l climbs two levels from d/e and ends at the app folder, so on its own it installs; it is
  // the target of the refused hard-link-to-link case.
  const Entry inside_link = {Entry::Symlink, "velmora/d/e/l", "../..", 0777};
  struct Case {
    std::string name;
    std::string tar;
    updater::Limits limits;
    std::string expect;  // empty: installed
    // Installed paths that must be one file with `velmora/lib/data.txt`.
    std::vector<std::string> same_file;
  };
  // Limits give the download bound, the unpacked byte bound and the entry bound, in that order.
  // Here that is 16 MiB, then 3 MiB + 512 of hard link data plus the 9-byte program, then 10
  // entries. The last case keeps the default byte bound of 2 GiB against 3 GiB of link data, with
  // a 64 MiB download bound so the small compressed stream gets through.
  const std::vector<Case> cases = {
      // Controls: a library's link chain, and hard links to a regular file.
      {"library-chain",
       with({{Entry::File, "velmora/lib/libfoo.so.1.2", "library", 0755},
             {Entry::Symlink, "velmora/lib/libfoo.so.1", "libfoo.so.1.2", 0777},
             {Entry::Symlink, "velmora/lib/libfoo.so", "libfoo.so.1", 0777}}),
       {},
       "",
       {}},
      {"hard-link-to-file",
       with({{Entry::Hardlink, "velmora/h", "velmora/lib/data.txt", 0644}}),
       {},
       "",
       {"h"}},
      {"hard-link-to-hard-link",
       with({{Entry::Hardlink, "velmora/h", "velmora/lib/data.txt", 0644},
             {Entry::Hardlink, "velmora/lib/h2", "velmora/h", 0644}}),
       {},
       "",
       {"h", "lib/h2"}},
      {"inside-link-alone", with({inside_link}), {}, "", {}},
      // Attacks.
      {"hard-link-to-link",
       with({inside_link,
             {Entry::Hardlink, "velmora/l2", "velmora/d/e/l", 0644},
             {Entry::Symlink, "velmora/m", "l2/outside", 0777}}),
       {},
       outside("velmora/l2", "velmora/d/e/l"),
       {}},
      {"hard-link-to-folder",
       with({{Entry::Hardlink, "velmora/h", "velmora/lib", 0644}}),
       {},
       outside("velmora/h", "velmora/lib"),
       {}},
      {"hard-link-to-missing",
       with({{Entry::Hardlink, "velmora/h", "velmora/none", 0644}}),
       {},
       outside("velmora/h", "velmora/none"),
       {}},
      {"hard-link-before-its-file",
       with({{Entry::Hardlink, "velmora/h", "velmora/late", 0644},
             {Entry::File, "velmora/late", "late", 0644}}),
       {},
       outside("velmora/h", "velmora/late"),
       {}},
      {"hard-link-through-link",
       with({{Entry::Symlink, "velmora/l", "lib", 0777},
             {Entry::Hardlink, "velmora/h", "velmora/l/data.txt", 0644}}),
       {},
       outside("velmora/h", "velmora/l/data.txt"),
       {}},
      {"hard-link-to-replaced-file",
       with({{Entry::File, "velmora/f", "f", 0644},
             {Entry::Symlink, "velmora/f", "lib", 0777},
             {Entry::Hardlink, "velmora/h", "velmora/f", 0644}}),
       {},
       outside("velmora/h", "velmora/f"),
       {}},
      // A hard link's own data counts against the bound and is installed.
      {"hard-link-data-within-bound", hardlink_with_data(3, 1),
       updater::Limits{16 << 20, (3 << 20) + 512 + 9, 10}, "", {}},
      {"hard-link-data-past-bound", hardlink_with_data(3, 1),
       updater::Limits{16 << 20, 3 << 20, 10},
       "the update archive unpacks to more than the limit of 3 MiB", {}},
      {"hard-link-data-past-real-bound", hardlink_with_data(3072, 0), updater::Limits{64 << 20},
       "the update archive unpacks to more than the limit of 2 GiB", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    server.route("/latest.json",
                 {200, manifest("2.0.0", server.url("/app.tar.gz"), m.sign(c.tar, "version:2.0.0"))
                           .dump()});
    server.route("/app.tar.gz", {200, c.tar});
    // The case's limits reach the plugin through UpdaterOptions.
    Harness h({server.url("/latest.json")}, "", c.limits);
    Answer check = h.call("check", json::object());
    ASSERT_TRUE(check.ok) << check.error;
    Answer r = h.call("download_and_install", {{"rid", check.value.at("rid")}, {"onEvent", 1}},
                      std::make_shared<RecordingChannel>());
    if (!c.expect.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.expect);
      EXPECT_TRUE(h.untouched());
      EXPECT_EQ(names_in(h.install_dir.parent_path()), std::vector<std::string>{"app"});
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    // Every entry of the archive is installed as it was written.
    const fs::path app = h.install_dir;
    // Lists the installed tree, then reads the same archive back with libarchive to check each
    // entry. Hard links must be regular files sharing their target's inode, and their size is
    // checked when they carried data. Symlinks must keep their target text and lead inside the
    // app.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(app))
      names.push_back(e.path().lexically_relative(app).string());
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    ASSERT_EQ(archive_read_open_memory(a, c.tar.data(), c.tar.size()), ARCHIVE_OK);
    archive_entry* ae = nullptr;
    while (archive_read_next_header(a, &ae) == ARCHIVE_OK) {
      // Folder entries end in a slash, which is stripped before taking the path below velmora.
      std::string name = archive_entry_pathname(ae);
      while (name.ends_with('/')) name.pop_back();
      fs::path rel = fs::path(name).lexically_relative("velmora");
      // The top folder itself maps to the app folder, which has no entry of its own to check.
      if (rel == ".") continue;
      SCOPED_TRACE(rel.string());
      EXPECT_NE(std::find(names.begin(), names.end(), rel.string()), names.end());
      struct stat st {};
      ASSERT_EQ(lstat((app / rel).c_str(), &st), 0);
      if (const char* hard = archive_entry_hardlink(ae)) {
        struct stat target {};
        fs::path to = fs::path(hard).lexically_relative("velmora");
        ASSERT_EQ(lstat((app / to).c_str(), &target), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_ino, target.st_ino);
        // Plain hard links carry size 0 in the archive, so only the pax-sized ones are checked for
        // size.
        if (archive_entry_size(ae) > 0) {
          EXPECT_EQ(static_cast<la_int64_t>(st.st_size), archive_entry_size(ae));
        }
      } else if (archive_entry_filetype(ae) == AE_IFLNK) {
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(app / rel).string(), archive_entry_symlink(ae));
        auto led = fs::weakly_canonical(app / rel);
        EXPECT_TRUE(led.string().starts_with(app.string())) << led;
      }
    }
    archive_read_free(a);
    // Each listed path must be the same inode as lib/data.txt and hold its 100,000 bytes.
    for (const auto& same : c.same_file) {
      struct stat data {};
      ASSERT_EQ(stat((app / "lib" / "data.txt").c_str(), &data), 0);
      struct stat st {};
      ASSERT_EQ(lstat((app / same).c_str(), &st), 0) << same;
      EXPECT_EQ(st.st_ino, data.st_ino) << same;
      EXPECT_EQ(read_file(app / same), std::string(100000, 'd'));
    }
  }
}

// Each expected mode equals the archive's mode masked with 0755, which drops setuid, setgid,
// sticky and group or other write. So 06777 gives 0755, 0666 gives 0644, 02750 gives 0750, and
// folders such as 01777 give 0755.
TEST(UpdaterInstall, InstallsNothingWritableByGroupOrOthers) {
  struct Case {
    Entry entry;
    int installed;  // permission bits on disk
  };
  const std::vector<Case> cases = {
      {{Entry::File, "velmora/suid-all", "x", 06777}, 0755},
      {{Entry::File, "velmora/all", "x", 0777}, 0755},
      {{Entry::File, "velmora/group-exec", "x", 0775}, 0755},
      {{Entry::File, "velmora/rw", "x", 0666}, 0644},
      {{Entry::File, "velmora/setgid", "x", 02750}, 0750},
      {{Entry::File, "velmora/private", "x", 0600}, 0600},
      {{Entry::File, "velmora/exec", "x", 0755}, 0755},
      {{Entry::Dir, "velmora/sticky", "", 01777}, 0755},
      {{Entry::Dir, "velmora/shared", "", 02775}, 0755},
      {{Entry::File, "velmora/shared/f", "x", 0664}, 0644},
  };
  // The top folder is 0777 in the archive, so the app folder's 0755 shows the mask applies to it
  // too.
  std::vector<Entry> tree = {{Entry::Dir, "velmora", "", 0777},
                             {Entry::File, "velmora/velmora", "program 2.0.0", 0755},
                             // A folder the archive names only through its file.
                             {Entry::File, "velmora/implicit/f", "x", 0644}};
  for (const auto& c : cases) tree.push_back(c.entry);
  InstalledApp app;
  // Folders made without an entry of their own take the process's mask.
  mode_t old_mask = umask(0);
  // With a zero umask, a folder created with mode 0777 would keep group and other write. The check
  // on implicit therefore shows the installer clears those bits itself; the old mask is restored
  // before any assertion.
  auto st = app.install(make_tar_gz(tree));
  umask(old_mask);
  ASSERT_TRUE(st) << st.error().alternate();
  auto perm = [&](const std::string& rel) {
    struct stat s {};
    EXPECT_EQ(lstat((app.root / "app" / rel).c_str(), &s), 0) << rel;
    return static_cast<int>(s.st_mode & 07777);
  };
  for (const auto& c : cases) {
    std::string rel = fs::path(c.entry.path).lexically_relative("velmora").string();
    EXPECT_EQ(perm(rel), c.installed) << rel << " from " << std::oct << c.entry.mode;
  }
  EXPECT_EQ(perm(""), 0755);
  // Only the write bits are checked, since no entry fixes the implicit folder's other bits.
  EXPECT_EQ(perm("implicit") & 022, 0) << std::oct << perm("implicit");
  EXPECT_EQ(perm("implicit/f"), 0644);
}

// files(n, size) holds the top folder, the 13-byte program and n files, so n + 2 entries. With the
// small limits, 3 files make 5 entries and 4 make 6. 3 × 1000 bytes plus 13 reach the 3013-byte
// bound exactly, while 3 × 1001 or one 3001-byte file pass it. The zero run tests the byte bound
// on data that compresses to almost nothing. The last cases hit the default bounds: 2 GiB + 512
// bytes, and 99,999 + 2 = 100,001 entries.
TEST(UpdaterInstall, RefusesArchivesPastTheBounds) {
  auto files = [](int n, std::size_t size) {
    std::vector<Entry> t = {{Entry::Dir, "velmora", "", 0755},
                            {Entry::File, "velmora/velmora", "program 2.0.0", 0755}};
    for (int i = 0; i < n; ++i)
      t.push_back({Entry::File, "velmora/f" + std::to_string(i), std::string(size, 'x'), 0644});
    return make_tar_gz(t);
  };
  // Two entries and the program's 13 bytes, then the files.
  const updater::Limits small{1 << 20, 13 + 3 * 1000, 5};
  const std::string too_many = "the update archive holds more than the limit of 5 entries";
  const std::string too_big = "the update archive unpacks to more than the limit of 3013 bytes";
  const std::string real_bytes = "the update archive unpacks to more than the limit of 2 GiB";
  struct Case {
    std::string name;
    std::string tar;
    updater::Limits limits;
    std::string expect;  // empty: installed
  };
  const std::vector<Case> cases = {
      {"entries-at-bound", files(3, 10), small, ""},
      {"entries-past-bound", files(4, 10), small, too_many},
      {"bytes-at-bound", files(3, 1000), small, ""},
      {"bytes-past-bound", files(3, 1001), small, too_big},
      {"one-file-past-bound", files(1, 3001), small, too_big},
      {"zero-run-within-bound", zero_run_archive(3, 1),
       updater::Limits{1 << 20, (3 << 20) + 512 + 9, 5}, ""},
      {"zero-run-past-bound", zero_run_archive(3, 1), updater::Limits{1 << 20, 3 << 20, 5},
       "the update archive unpacks to more than the limit of 3 MiB"},
      // The real bounds, cheaply: a zero run just past 2 GiB in a few
      // megabytes, and 100,001 entries of one empty file.
      {"real-bytes-bound", zero_run_archive(2048, 1), {}, real_bytes},
      {"real-entries-bound",
       files(99999, 0),
       {},
       "the update archive holds more than the limit of 100000 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledApp app;
    auto st = app.install(c.tar, c.limits);
    if (c.expect.empty()) {
      ASSERT_TRUE(st) << st.error().alternate();
      EXPECT_EQ(read_file(app.root / "app" / "velmora").substr(0, 9), "program 2");
      EXPECT_EQ(names_in(app.root), std::vector<std::string>{"app"});
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().alternate(), c.expect);
      app.expect_untouched();
    }
  }
  // The zero run really unpacks: its file holds every byte the header declared.
  InstalledApp app;
  // Under the default limits the whole zero run installs.
  ASSERT_TRUE(app.install(zero_run_archive(3, 1)));
  EXPECT_EQ(fs::file_size(app.root / "app" / "zeros"), (3u << 20) + 512);
  // size_text names whole MiB and GiB and falls back to bytes otherwise.
  EXPECT_EQ(updater::size_text(std::uint64_t(512) << 20), "512 MiB");
  EXPECT_EQ(updater::size_text(std::uint64_t(2) << 30), "2 GiB");
  EXPECT_EQ(updater::size_text(3013), "3013 bytes");
}

// The download bound n is the archive's own size. A body of exactly n bytes is accepted with or
// without Content-Length. One more byte, or an endless body, fails while streaming. An announced
// length above the bound fails at once, with that length in the text; 600 MiB is 629,145,600 bytes
// against the default 512 MiB.
TEST(UpdaterDownload, RefusesBodiesPastTheBound) {
  const std::string tar = make_tar_gz(good_tree("2.0.0"));
  const std::string sig = Material::get().sign(tar, "version:2.0.0");
  const std::uint64_t n = tar.size();
  const std::string streamed =
      "the update download is larger than the limit of " + std::to_string(n) + " bytes";
  struct Case {
    std::string name;
    Reply reply;
    updater::Limits limits;
    std::string expect;  // empty: installed
  };
  const std::vector<Case> cases = {
      {"at-bound-announced", {200, tar, true}, {n}, ""},
      {"at-bound-unannounced", {200, tar, false}, {n}, ""},
      {"one-past-bound", {200, tar + "x", false}, {n}, streamed},
      {"endless", {200, tar, false, std::nullopt, true}, {n}, streamed},
      {"announced-past-bound",
       {200, tar, true, n + 1},
       {n},
       "the update download (" + std::to_string(n + 1) + " bytes) is larger than the limit of " +
           std::to_string(n) + " bytes"},
      {"real-bound-announced",
       {200, tar, true, std::uint64_t(600) << 20},
       {},
       "the update download (629145600 bytes) is larger than the limit of 512 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    server.route("/latest.json", {200, manifest("2.0.0", server.url("/app.tar.gz"), sig).dump()});
    server.route("/app.tar.gz", c.reply);
    Harness h({server.url("/latest.json")}, "", c.limits);
    Answer check = h.call("check", json::object());
    ASSERT_TRUE(check.ok) << check.error;
    auto channel = std::make_shared<RecordingChannel>();
    Answer r =
        h.call("download_and_install", {{"rid", check.value.at("rid")}, {"onEvent", 1}}, channel);
    if (c.expect.empty()) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(snapshot(h.install_dir)["velmora"], "file:program 2.0.0");
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.expect);
      EXPECT_TRUE(h.untouched());
      // A failed download never reports Finished.
      for (const auto& m : channel->all()) EXPECT_NE(m.at("event"), "Finished");
    }
  }
}

// A channel that refuses every other message, as a page that does not keep up.
class RefusingChannel : public RecordingChannel {
 public:
  velmora::fw::Status send_json(const json& m) override {
    // refuse_next flips on every call, and exchange returns the old value, so the first message is
    // sent, the second refused, and so on alternately.
    if (refuse_next.exchange(!refuse_next.load())) return velmora::fw::Error("the page is behind");
    return RecordingChannel::send_json(m);
  }
  std::atomic<bool> refuse_next{false};
};

// The payload comes from a linear congruential sequence, taking the top byte of each step, so that
// compression keeps the archive near 256 KiB. Served in 16-byte writes it arrives in thousands of
// pieces, yet progress messages may come at most once per 50 ms plus two. Progress the page
// refuses must not be lost: the chunk lengths the page took still sum to the archive size.
TEST(UpdaterDownload, ProgressIsCoalescedAndAddsUp) {
  // 256 KiB in TLS records of 16 bytes: 16,384 pieces.
  std::string tar = make_tar_gz(good_tree("2.0.0"));
  std::string payload;
  std::uint32_t x = 1;
  while (payload.size() < (256u << 10)) {
    x = x * 1664525u + 1013904223u;
    payload.push_back(static_cast<char>(x >> 24));
  }
  auto tree = good_tree("2.0.0");
  tree.push_back({Entry::File, "velmora/payload", payload, 0644});
  tar = make_tar_gz(tree);
  const std::string sig = Material::get().sign(tar, "version:2.0.0");
  struct Case {
    std::string name;
    std::shared_ptr<RecordingChannel> channel;
  };
  const std::vector<Case> cases = {
      {"page-keeps-up", std::make_shared<RecordingChannel>()},
      {"page-refuses-every-other", std::make_shared<RefusingChannel>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    server.route("/latest.json", {200, manifest("2.0.0", server.url("/app.tar.gz"), sig).dump()});
    Reply reply{200, tar};
    reply.piece = 16;
    server.route("/app.tar.gz", reply);
    Harness h({server.url("/latest.json")});
    Answer check = h.call("check", json::object());
    ASSERT_TRUE(check.ok) << check.error;
    auto began = std::chrono::steady_clock::now();
    Answer r = h.call("download_and_install", {{"rid", check.value.at("rid")}, {"onEvent", 1}},
                      c.channel);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_file(h.install_dir / "payload"), payload);
    auto msgs = c.channel->all();
    ASSERT_GE(msgs.size(), 2u);
    std::uint64_t sum = 0;
    std::size_t progress = 0;
    for (const auto& m : msgs)
      if (m.at("event") == "Progress") {
        sum += m.at("data").at("chunkLength").get<std::uint64_t>();
        ++progress;
      }
    // What the page took adds up to the download, whatever it refused on the way.
    EXPECT_EQ(sum, tar.size());
    // Only the page that keeps up has its order checked, since the refusing page may drop a
    // Started, Progress or Finished message.
    if (c.name == "page-keeps-up") {
      EXPECT_EQ(msgs.front().at("event"), "Started");
      EXPECT_EQ(msgs.back().at("event"), "Finished");
      EXPECT_EQ(msgs[msgs.size() - 2].at("event"), "Progress");
    }
    // At most one message per 50 ms of the download, and the last one.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_GE(progress, 1u);
    // A download that takes 1,000 ms may send at most 22 progress messages.
    EXPECT_LE(progress, static_cast<std::size_t>(ms / 50 + 2)) << ms << " ms";
  }
}

// The peak resident size of this process (VmHWM) and its resident size now, in bytes.
std::pair<std::uint64_t, std::uint64_t> resident() {
  // Reads /proc/self/status, where VmHWM and VmRSS are given in kB; the shift by 10 gives bytes,
  // and strtoull skips the spaces after the six-character prefix.
  std::ifstream in("/proc/self/status");
  std::string line;
  std::uint64_t peak = 0, now = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
    if (line.rfind("VmRSS:", 0) == 0) now = std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
  }
  return {peak, now};
}

TEST(UpdaterDownload, HoldsNoMoreThanTheBound) {
  // An endless body against a 96 MiB bound: what is held never passes the
  // bound and the pieces in flight, where a buffer that doubles held 48 MiB
  // and a fresh 96 MiB at once.
  const std::uint64_t bound = std::uint64_t(96) << 20;
  const std::string tar = make_tar_gz(good_tree("2.0.0"));
  HttpsServer server;
  server.route("/latest.json",
               {200, manifest("2.0.0", server.url("/app.tar.gz"),
                              Material::get().sign(tar, "version:2.0.0"))
                         .dump()});
  server.route("/app.tar.gz", {200, tar, false, std::nullopt, true});
  Harness h({server.url("/latest.json")}, "", updater::Limits{bound});
  Answer check = h.call("check", json::object());
  ASSERT_TRUE(check.ok) << check.error;
  {
    // Writing 5 to clear_refs resets the peak resident size to the current one, so VmHWM then
    // measures this download alone; the next check confirms the reset took effect.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const auto [peak_before, start] = resident();
  ASSERT_GT(start, 0u);
  ASSERT_LE(peak_before, start + (std::uint64_t(4) << 20)) << "the peak was not reset";
  Answer r = h.call("download", {{"rid", check.value.at("rid")}, {"onEvent", 1}},
                    std::make_shared<RecordingChannel>());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the update download is larger than the limit of 96 MiB");
  // The peak's growth over the resident size at the start. It must pass half the bound, showing
  // the body was really held, and stay within the bound plus 16 MiB.
  const std::uint64_t growth = resident().first - start;
  EXPECT_GT(growth, bound / 2) << "the download was not held";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine keeps the transfer's freed blocks resident; the
  // end-to-end case measures a sanitizer build with the quarantine off.
  std::printf("peak growth under AddressSanitizer: %llu MiB\n",
              static_cast<unsigned long long>(growth >> 20));
#else
  EXPECT_LE(growth, bound + (std::uint64_t(16) << 20)) << (growth >> 20) << " MiB";
#endif
}

// append takes a piece whole or not at all. With capacity 10, pieces 4 and 6 fill it and 1 is
// refused, or 11 is refused and 10 then fits. With 5000, 4096 fits, 905 would make 5001 and is
// refused, 904 fills it, and the empty piece still fits. Each piece uses the next letter, so order
// shows in the bytes, and after shrink not even one more byte fits.
TEST(UpdaterDownload, BufferTakesPiecesUpToItsRoom) {
  struct Case {
    std::uint64_t capacity;
    std::vector<std::size_t> pieces;
    std::size_t held;  // bytes held after appending each piece that fits
    std::size_t refused;  // pieces that did not fit
  };
  const std::vector<Case> cases = {
      {0, {0, 1}, 0, 1},
      {10, {4, 6, 1}, 10, 1},
      {10, {11, 10}, 10, 1},
      {5000, {4096, 905, 904, 0}, 5000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto b = updater::DownloadBuffer::reserve(c.capacity);
    ASSERT_TRUE(b) << b.error().message();
    std::string expect;
    std::size_t refused = 0;
    char fill = 'a';
    for (std::size_t n : c.pieces) {
      std::string piece(n, fill++);
      if ((*b)->append(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), n)))
        expect += piece;
      else
        ++refused;
    }
    EXPECT_EQ(refused, c.refused);
    (*b)->shrink();
    auto bytes = (*b)->bytes();
    EXPECT_EQ(bytes.size(), c.held);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expect);
    const std::uint8_t one = 'z';
    EXPECT_FALSE((*b)->append(std::span(&one, 1))) << "room past the bytes after shrink";
  }
}

// Every case fails on its arguments or on an unknown resource id, so none needs a reachable
// endpoint. A null rid counts as missing, a bytes payload stands in place of the keyed arguments,
// and ids must fit u32: -1 and 4294967296, which is 2^32, are refused.
TEST(UpdaterCommands, ArgumentErrors) {
  Harness h({"https://127.0.0.1:9/latest.json"});
  struct Case {
    std::string command;
    json args;
    bool raw;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"install", json::object(), false,
       "invalid args `updateRid` for command `install`: command install missing required key "
       "updateRid"},
      {"install",
       {{"updateRid", 1}},
       false,
       "invalid args `bytesRid` for command `install`: command install missing required key "
       "bytesRid"},
      {"download",
       {{"rid", 1}},
       false,
       "invalid args `onEvent` for command `download`: command download missing required key "
       "onEvent"},
      {"download_and_install", json::object(), false,
       "invalid args `rid` for command `download_and_install`: command download_and_install "
       "missing required key rid"},
      {"download",
       {{"rid", nullptr}, {"onEvent", 1}},
       false,
       "invalid args `rid` for command `download`: command download missing required key rid"},
      {"install", json::object(), true,
       "invalid args `updateRid` for command `install`: command install expected a value for key "
       "updateRid but the IPC call used a bytes payload"},
      {"install",
       {{"updateRid", "1"}, {"bytesRid", 2}},
       false,
       "invalid args `updateRid` for command `install`: invalid type: string \"1\", expected u32"},
      {"check",
       {{"timeout", "soon"}},
       false,
       "invalid args `timeout` for command `check`: invalid type: string \"soon\", expected u64"},
      {"install", {{"updateRid", 41}, {"bytesRid", 42}}, false, "resource id 41 is invalid"},
      {"download",
       {{"rid", -1}, {"onEvent", 1}},
       false,
       "invalid args `rid` for command `download`: invalid value: integer `-1`, expected u32"},
      {"download",
       {{"rid", 4294967296LL}, {"onEvent", 1}},
       false,
       "invalid args `rid` for command `download`: invalid value: integer `4294967296`, expected "
       "u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    auto raw = c.raw ? std::optional(std::vector<std::uint8_t>{1, 2}) : std::nullopt;
    Answer a = h.call(c.command, c.args, std::make_shared<RecordingChannel>(), raw);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.expect);
  }
  velmora::fw::InvokeRequest req;
  // An unknown command is not taken: invoke returns false instead of answering.
  EXPECT_FALSE(h.plugin->invoke(*h.app, "register", req));
}

// Parses the tool's public key file and both kinds of signature, the default prehashed one and the
// legacy one. Each keeps its tab-holding trusted comment and verifies over the data. Changing the
// trusted comment breaks the global signature that covers it, and malformed key or signature text
// is refused at parsing.
TEST(Minisign, ReadsAndVerifiesToolOutput) {
  auto& m = Material::get();
  auto key = updater::parse_public_key(read_file(m.dir / "release.pub"));
  ASSERT_TRUE(key) << key.error().message();
  const std::string data = "exactly these bytes";
  auto data_span = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  for (bool legacy : {false, true}) {
    auto sig_text = velmora::fw::base64::decode(m.sign(data, "hello\tworld", "release", legacy));
    ASSERT_TRUE(sig_text);
    auto sig = updater::parse_signature(std::string(sig_text->begin(), sig_text->end()));
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "hello\tworld");
    EXPECT_TRUE(updater::verify(*key, *sig, data_span));
    // An altered trusted comment breaks the global signature.
    auto altered = *sig;
    altered.trusted_comment = "hello\tversion:9.9.9";
    auto st = updater::verify(*key, altered, data_span);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "Signature verification failed: the trusted comment was altered");
  }
  EXPECT_FALSE(updater::parse_public_key("untrusted comment: x\nRWQ="));
  EXPECT_FALSE(updater::parse_signature("only one line"));
}

}  // namespace

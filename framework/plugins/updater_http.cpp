// HTTPS GET for the updater through libcurl.
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "framework/codec/debug.hpp"
#include "framework/plugins/updater.hpp"

namespace velmora::fw::plugins::updater {
namespace {

// An answer without a streaming callback is kept whole up to this size.
constexpr std::size_t kMaxBufferedBody = 16u << 20;

// Runs curl_global_init once per process; std::call_once makes any other thread that calls in at
// the same time wait until that first call has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header name must be a non-empty run of letters, digits and these symbols; spaces, colons, CR
// and LF are all refused.
bool is_token(std::string_view s) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != extra.npos;
  });
}

// Case-insensitive byte comparison, so "Accept" and "accept" count as one header name; strings of
// different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// State shared by http_get and on_write through CURLOPT_WRITEDATA; it lives on http_get's stack
// for the whole of curl_easy_perform.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;
  bool started = false;
  bool refused_status = false;  // a non-2xx answer whose body is not read
  bool too_large = false;
  bool stopped = false;  // on_data asked to stop
};

bool success(long status) { return status >= 200 && status <= 299; }

// False when on_start asked to stop.
bool start(Transfer& t) {
  // Both on_write and http_get call this, so the started flag keeps on_start to a single call per
  // transfer.
  if (t.started) return true;
  t.started = true;
  if (!t.request->on_start) return true;
  // libcurl reports -1 when the answer announced no length, which becomes an empty optional.
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> len;
  if (length >= 0) len = static_cast<std::uint64_t>(length);
  if (t.request->on_start(t.response.status, len)) return true;
  t.stopped = true;
  return false;
}

// Any return other than `total` makes libcurl abort with a write error. The flags set here tell
// http_get why, so it can report that reason instead.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t total = size * n;
  try {
    // The callback is not handed the status, so it is read on every piece. A non-2xx answer is
    // aborted at its first body piece and returned with its status alone.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    if (!success(t.response.status)) {
      t.refused_status = true;
      return 0;
    }
    if (!start(t)) return 0;
    auto piece = std::span(reinterpret_cast<const std::uint8_t*>(data), total);
    if (t.request->on_data) {
      if (!t.request->on_data(piece)) {
        t.stopped = true;
        return 0;
      }
    } else {
      // For example, with 16 MiB already held, one more byte is over the bound and ends the
      // transfer.
      if (t.response.body.size() + total > kMaxBufferedBody) {
        t.too_large = true;
        return 0;
      }
      t.response.body.insert(t.response.body.end(), piece.begin(), piece.end());
    }
  } catch (...) {
    // Exceptions never cross into libcurl.
    t.stopped = true;
    return 0;
  }
  return total;
}

}  // namespace

DownloadBuffer::~DownloadBuffer() {
  if (data_) munmap(data_, mapped_);
}

// A zero capacity gives a buffer with no mapping; any later append of a non-empty piece then
// returns false.
Result<std::unique_ptr<DownloadBuffer>> DownloadBuffer::reserve(std::uint64_t capacity) {
  auto out = std::make_unique<DownloadBuffer>();
  if (capacity == 0) return out;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // Keeps the page rounding below from overflowing size_t.
  if (capacity > SIZE_MAX - page) return Error("the download bound is too large");
  // Rounds up to whole pages: a capacity of 5000 with 4096-byte pages maps 8192 bytes.
  const std::size_t mapped = static_cast<std::size_t>((capacity + page - 1) / page * page);
  // MAP_NORESERVE reserves no swap for the bound, and anonymous pages take memory only when first
  // written.
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return Error::last_os().context("failed to reserve room for the download");
  out->data_ = static_cast<std::uint8_t*>(p);
  out->capacity_ = static_cast<std::size_t>(capacity);
  out->mapped_ = mapped;
  return out;
}

bool DownloadBuffer::append(std::span<const std::uint8_t> piece) {
  // size_ never passes capacity_, so the subtraction cannot wrap.
  if (piece.size() > capacity_ - size_) return false;
  if (!piece.empty()) std::memcpy(data_ + size_, piece.data(), piece.size());
  size_ += piece.size();
  return true;
}

void DownloadBuffer::shrink() {
  if (!data_) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // For example, 5000 bytes held with 4096-byte pages keeps 8192; a 12288-byte mapping then loses
  // its last page.
  std::size_t keep = (size_ + page - 1) / page * page;
  if (keep == 0) {
    munmap(data_, mapped_);
    data_ = nullptr;
    mapped_ = 0;
  } else if (keep < mapped_) {
    munmap(data_ + keep, mapped_ - keep);
    mapped_ = keep;
  }
  // From here on, only an empty piece can still be appended.
  capacity_ = size_;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : reasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  // A code missing from the table comes back as the bare number, e.g. "418".
  return fmt::format("{}", status);
}

Result<HttpResponse> http_get(const HttpRequest& request) {
  global_init();

  // Page headers replace the defaults of the same name; CR or LF in a header
  // would let a page add headers of its own choosing.
  std::vector<std::pair<std::string, std::string>> headers;
  // A later header replaces an earlier one of the same name in any case, and moves to the end of
  // the list.
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name))
      return Error(fmt::format("invalid request header name {}", debug_quote(name)));
    // The explicit length of 3 keeps the NUL in the set; the literal alone would end at it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error(fmt::format("invalid value for request header {}", name));
    auto same = [&](const auto& h) { return iequals(h.first, name); };
    headers.erase(std::remove_if(headers.begin(), headers.end(), same), headers.end());
    headers.emplace_back(name, value);
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("failed to create an HTTP request");
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // "Name;" sends an empty value; "Name:" would remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append copies the text, so `line` may go out of scope after each pass.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return Error("failed to build the request headers");
    }
    list = next;
  }
  // The list must outlive curl_easy_perform, because CURLOPT_HTTPHEADER keeps only the pointer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);

  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Only https is allowed, for the first request and for each of up to 10 redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Stops libcurl from using signals, which could otherwise fire on whatever thread happens to run
  // the transfer.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (request.timeout_ms) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, *request.timeout_ms);
  if (request.proxy) curl_easy_setopt(c, CURLOPT_PROXY, request.proxy->c_str());
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  // Read again because on_write never runs for an answer with no body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  // Checked before `rc`, since the abort shows up as a write error. Callers must check the status
  // themselves; a non-2xx answer with no body also arrives here as a response.
  if (t.refused_status) return std::move(t.response);
  if (t.too_large) return Error(fmt::format("the answer from {} is too large", request.url));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Error(fmt::format("error sending request for url ({}): {}", request.url, detail));
  }
  // A 2xx answer with an empty body never reached on_start, so it is offered now. If on_data
  // stopped the transfer, the write error is reported above instead.
  if (success(t.response.status) && !start(t))
    return Error(fmt::format("the transfer from {} was stopped", request.url));
  return std::move(t.response);
}

}  // namespace velmora::fw::plugins::updater

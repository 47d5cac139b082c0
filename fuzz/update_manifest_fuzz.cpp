// The update manifest reader and semantic versions. A release that is read
// holds the manifest's own values, and written back as a manifest it reads
// the same; a refusal is valid UTF-8. A version that parses is written back
// as the very text it was read from, and versions order consistently.
#include <nlohmann/json.hpp>
#include <string>

#include "fmt/format.h"
#include "framework/plugins/updater.hpp"
#include "fuzz/support.hpp"

using namespace velmora;
using namespace velmora::fw::plugins::updater;
using nlohmann::json;
using velmora::fuzz::require;

namespace {

// A member that is missing and one that holds null both give nullptr, so a manifest with "notes":
// null is checked as having no notes.
const json* present(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// True only when `j` is an object whose non-null "url" and "signature" equal the download's
// strings; a missing or differently typed member fails the comparison.
bool same_download(const Download& d, const json& j) {
  return j.is_object() && present(j, "url") && present(j, "signature") &&
         *present(j, "url") == d.url && *present(j, "signature") == d.signature;
}

// Compares two releases field by field, used to check the round trip through `manifest`.
bool same(const Release& a, const Release& b) {
  auto same_dl = [](const Download& x, const Download& y) {
    return x.url == y.url && x.signature == y.signature;
  };
  if (!(a.version == b.version) || a.version_text != b.version_text || a.notes != b.notes ||
      a.pub_date != b.pub_date || a.single.has_value() != b.single.has_value() ||
      a.platforms.has_value() != b.platforms.has_value())
    return false;
  // The has_value match checked above makes dereferencing b.single here valid.
  if (a.single && !same_dl(*a.single, *b.single)) return false;
  if (a.platforms) {
    // Sizes are compared first because the loop looks up only a's keys, so a key present only in b
    // would otherwise pass.
    if (a.platforms->size() != b.platforms->size()) return false;
    for (const auto& [key, d] : *a.platforms) {
      auto it = b.platforms->find(key);
      if (it == b.platforms->end() || !same_dl(d, it->second)) return false;
    }
  }
  return true;
}

// Writes a release back in the shape the reader takes: the version text without any 'v', notes and
// date only when set, and either a "platforms" map or a single download merged in as top-level
// "url" and "signature".
json manifest(const Release& r) {
  json j = json::object();
  j["version"] = r.version_text;
  if (r.notes) j["notes"] = *r.notes;
  if (r.pub_date) j["pub_date"] = *r.pub_date;
  auto download = [](const Download& d) {
    return json{{"url", d.url}, {"signature", d.signature}};
  };
  if (r.platforms) {
    j["platforms"] = json::object();
    for (const auto& [key, d] : *r.platforms) j["platforms"][key] = download(d);
  } else {
    j.update(download(*r.single));
  }
  return j;
}

// Checks antisymmetry through <=> in both directions: a < b must hold exactly when b > a, and the
// two directions must agree on equality.
void check_order(const SemVer& a, const SemVer& b) {
  const auto ab = a <=> b, ba = b <=> a;
  require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "version order is antisymmetric",
          a.to_string() + " / " + b.to_string());
  require(a == a, "a version equals itself");
}

// Checks one parsed JSON value against the reader. A refusal only needs a UTF-8 message, while an
// accepted release must carry exactly the manifest's values and survive a write and a second read.
void check_release(const json& j) {
  auto read = parse_release(j);
  if (!read) {
    require(fuzz::valid_utf8(read.error().message()), "a refusal is valid UTF-8");
    return;
  }
  const Release& r = *read;
  // "name" is used only when "version" is missing or null.
  const json* version = present(j, "version") ? present(j, "version") : present(j, "name");
  require(version && version->is_string(), "a release has a version text");
  std::string_view announced = version->get_ref<const std::string&>();
  while (announced.starts_with('v')) announced.remove_prefix(1);
  // Every leading 'v' is dropped, so "vv1.2.3" must read as "1.2.3".
  require(r.version_text == announced, "the version text is the announced one without 'v'");
  require(r.version.to_string() == r.version_text, "the version is the one announced");
  require(r.notes.has_value() == (present(j, "notes") != nullptr) &&
              (!r.notes || *present(j, "notes") == *r.notes),
          "the notes are the manifest's");
  require(r.pub_date.has_value() == (present(j, "pub_date") != nullptr) &&
              (!r.pub_date || *present(j, "pub_date") == *r.pub_date),
          "the date is the manifest's");
  require(r.single.has_value() != r.platforms.has_value(), "one download or a platform map");
  if (r.single) require(same_download(*r.single, j), "the download is the manifest's");
  if (r.platforms) {
    const json& map = *present(j, "platforms");
    // Every read key is also looked up below, so equal sizes mean the read map has the same keys
    // as the manifest's.
    require(map.size() == r.platforms->size(), "every platform is read");
    for (const auto& [key, d] : *r.platforms)
      require(map.contains(key) && same_download(d, map[key]), "a platform is the manifest's");
  }

  // For the round trip, the release written by `manifest` must parse and compare equal under
  // `same`.
  auto again = parse_release(manifest(r));
  require(again.ok(), "a release written as a manifest reads back",
          again.ok() ? "" : again.error().message());
  require(same(r, *again), "a release written as a manifest reads back the same");
  check_order(r.version, *SemVer::parse("1.0.0"));
}

}  // namespace

// Tries the same input first as a bare version string, then as a JSON manifest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text({data, size});

  // The whole input as a version.
  auto version = SemVer::parse(text);
  if (version) {
    // The text must match exactly, so a version that parses may not be normalized when written.
    require(version->to_string() == text, "a version is written as it was read");
    auto again = SemVer::parse(version->to_string());
    require(again.ok() && *again == *version, "a written version reads back equal");
    check_order(*version, *SemVer::parse("1.0.0-rc.1+build.5"));
  }

  // The whole input as the endpoint's answer.
  json j = json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    check_release(j);
    // Versions of the manifest's strings against each other.
    if (j.is_object()) {
      std::vector<SemVer> versions;
      for (const auto& [key, value] : j.items())
        if (value.is_string())
          if (auto v = SemVer::parse(value.get_ref<const std::string&>())) versions.push_back(*v);
      // At most eight versions are kept, which bounds the triple loop at 8 × 8 × 8 = 512 checks.
      versions.resize(std::min<std::size_t>(versions.size(), 8));
      for (const auto& a : versions)
        for (const auto& b : versions) {
          check_order(a, b);
          for (const auto& c : versions)
            if (a <= b && b <= c) require(a <= c, "version order is transitive");
        }
    }
  }
  return 0;
}

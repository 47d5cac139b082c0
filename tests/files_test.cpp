// The program's own files and records: whole-file helpers that never follow a
// link nor wait on a FIFO, and log messages escaped and bounded to one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "framework/runtime/file.hpp"
#include "framework/runtime/log.hpp"
#include "support/temp_files.hpp"

namespace fw = velmora::fw;
namespace fs = std::filesystem;
namespace file = velmora::fw::file;
namespace flog = velmora::fw::log;

namespace {

// Builds the marker that closes a shortened message: an ellipsis, then "[cut n bytes]", so cut(10)
// is "… [cut 10 bytes]". The expectations below build their wanted text with it.
std::string cut(std::size_t n) { return "\u2026 [cut " + std::to_string(n) + " bytes]"; }

TEST(LogMessage, EscapedToOneLineAndBounded) {
  const std::size_t max = flog::kMaxMessage;
  struct Case {
    std::string name;
    std::string message;
    // Bytes the caller had already dropped before passing the message. They are added to the
    // marker's count, so max 'a's with more 10 gives cut(10).
    std::size_t more;
    std::string want;
  };
  // Worked cut: max-1 'a's plus "é" (two bytes) is max+1 bytes. The "é" cannot fit whole, so both
  // of its bytes go and the marker reads cut(2). With the caller's 5 and two dropped bytes of an
  // unfinished character, it reads cut(7).
  const Case cases[] = {
      {"plain text", "removing /x: denied", 0, "removing /x: denied"},
      {"ordinary UTF-8", "Gō 碁 🀄 é", 0, "Gō 碁 🀄 é"},
      {"line breaks and tabs", "a\nb\r\nc\td", 0, "a\\nb\\r\\nc\\td"},
      {"backslash", "C:\\dir\\n", 0, "C:\\\\dir\\\\n"},
      {"a forged record", "x\n[2024-01-01][00:00:00][velmora_lib::lib][ERROR] y", 0,
       "x\\n[2024-01-01][00:00:00][velmora_lib::lib][ERROR] y"},
      {"C0, DEL", std::string("\x1b[2J\0\x7f", 6), 0, "\\u{1b}[2J\\u{0}\\u{7f}"},
      {"C1", "\xc2\x85 \xc2\x9b", 0, "\\u{85} \\u{9b}"},
      {"line and paragraph separators", "a\u2028b\u2029c", 0, "a\\u{2028}b\\u{2029}c"},
      {"not UTF-8", "a\xff\xc3(\xed\xa0\x80", 0, "a\\xff\\xc3(\\xed\\xa0\\x80"},
      {"ends inside a character", "a\xe2\x82", 0, "a\\xe2\\x82"},
      {"at the bound", std::string(max, 'a'), 0, std::string(max, 'a')},
      {"one byte past", std::string(max + 1, 'a'), 0, std::string(max, 'a') + cut(1)},
      {"cut by the caller", std::string(max, 'a'), 10, std::string(max, 'a') + cut(10)},
      // A character that does not fit whole is left out whole.
      {"cut inside a character", std::string(max - 1, 'a') + "é", 0,
       std::string(max - 1, 'a') + cut(2)},
      {"caller's cut inside a character", std::string(max - 2, 'a') + "\xe7\xa2", 5,
       std::string(max - 2, 'a') + cut(7)},
      // Escapes count toward the bound; an escape is never split.
      {"escapes at the bound", std::string(max / 2 + 1, '\n'), 0,
       [&] {
         // max/2+1 newlines each escape to two bytes. Only max/2 escapes fit, so one input newline
         // is dropped, and cut(1) counts input bytes, not escaped ones.
         std::string w;
         for (std::size_t i = 0; i < max / 2; ++i) w += "\\n";
         return w + cut(1);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = flog::clean_message(c.message, c.more);
    EXPECT_EQ(got, c.want);
    // Checks the one-line rule on its own, apart from the exact expected text.
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

// Capture keeps the records at Warn and above. Both the formatted warning and the raw emit come
// out escaped.
TEST(LogMessage, EveryRecordIsCleanedAndOnlyItsBoundIsFormatted) {
  flog::Capture capture(flog::LevelFilter::Warn);
  // 20 MB of argument formats into one record of the bound.
  const std::string huge(20 << 20, 'u');
  flog::warn("velmora_fw::opener", "could not open {} in the browser: {}", huge, huge);
  flog::emit(flog::Level::Error, "velmora_lib::lib", "a\nb");
  auto e = capture.entries();
  ASSERT_EQ(e.size(), 2u);
  const std::string head = "could not open ";
  // The 17 is the length of " in the browser: ". The marker reports every byte the full formatting
  // would have held past the bound, although only the bound is formatted.
  const std::size_t total = 2 * huge.size() + head.size() + 17;  // the template's own text
  EXPECT_EQ(e[0].message, head + std::string(flog::kMaxMessage - head.size(), 'u') +
                              cut(total - flog::kMaxMessage));
  EXPECT_EQ(e[1].message, "a\\nb");
}

// ---- whole-file helpers ---------------------------------------------------------

using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// What is at the file's name when an operation runs.
enum class Kind { Missing, Regular, Link, DanglingLink, Fifo, Folder };

TEST(OwnFiles, NeverFollowALinkNorWaitOnAFifo) {
  using Op = std::function<fw::Status(const fs::path&)>;
  const std::string text = "the program's text";
  struct OpCase {
    std::string name;
    Op op;
  };
  const OpCase ops[] = {
      {"read_text",
       [](const fs::path& p) -> fw::Status {
         auto r = file::read_text(p);
         if (!r) return r.error();
         return {};
       }},
      {"read_bytes",
       [](const fs::path& p) -> fw::Status {
         // The bound of 1024 bytes is larger than any text this test writes.
         auto r = file::read_bytes(p, 1024);
         if (!r) return r.error();
         return {};
       }},
      {"write", [&](const fs::path& p) { return file::write(p, text); }},
      {"write_new",
       [&](const fs::path& p) {
         // write_new takes bytes, so the string's characters are viewed as uint8_t.
         return file::write_new(p,
                                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
       }},
      {"replace", [&](const fs::path& p) { return file::replace(p, text); }},
      {"touch", [](const fs::path& p) { return file::touch(p); }},
  };
  // The outcome of each operation (columns in the order above) per kind: "" for
  // success, else the error text with {} for the path.
  struct KindCase {
    Kind kind;
    std::vector<std::string> want;
  };
  const std::string link = "{} is a symbolic link", odd = "{} is not a regular file";
  const std::string missing = "No such file or directory (os error 2)";
  const std::string exists = "File exists (os error 17)";
  // The rows read across the ops in order. A link makes read, write and touch refuse it by name,
  // and write_new find the name taken. replace succeeds on links and FIFOs because it puts a new
  // regular file at the name; the checks below show the link is not written through.
  const KindCase kinds[] = {
      {Kind::Missing, {missing, missing, "", "", "", missing}},
      {Kind::Regular, {"", "", "", exists, "", ""}},
      {Kind::Link, {link, link, link, exists, "", link}},
      {Kind::DanglingLink, {link, link, link, exists, "", link}},
      {Kind::Fifo, {odd, odd, odd, exists, "", odd}},
      {Kind::Folder,
       {odd, odd, "Is a directory (os error 21)", exists, "Is a directory (os error 21)", ""}},
  };
  // Every kind meets every op in a fresh TempDir, so no case sees another's leftovers.
  for (const auto& k : kinds) {
    for (std::size_t i = 0; i < std::size(ops); ++i) {
      SCOPED_TRACE(ops[i].name + " on kind " + std::to_string(int(k.kind)));
      TempDir dir;
      // Links aim at victim, or at a name that must never come into being.
      const fs::path p = dir.path / "own.json", victim = dir.path / "victim";
      write_file(victim, "victim");
      // The victim's times are set to one billion seconds, so any write or touch through a link
      // shows as a changed mtime further down.
      const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), old, 0), 0);
      switch (k.kind) {
        case Kind::Missing:
          break;
        case Kind::Regular:
          write_file(p, "old");
          break;
        case Kind::Link:
          fs::create_symlink(victim, p);
          break;
        case Kind::DanglingLink:
          fs::create_symlink(dir.path / "made-through-the-link", p);
          break;
        case Kind::Fifo:
          // Opening a FIFO for reading without a writer blocks, so an op that opened it that way
          // would hang the test instead of returning.
          ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
          break;
        case Kind::Folder:
          fs::create_directory(p);
          break;
      }
      fw::Status got = ops[i].op(p);
      std::string want = k.want[i];
      // Only the first "{}" is replaced, with the path as a string.
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p.string());
      // Success compares as the empty string, matching "" in the table.
      EXPECT_EQ(got ? std::string() : got.error().message(), want);
      // Whatever happened, nothing outside the name was read into, written or touched.
      EXPECT_EQ(read_file(victim), "victim");
      struct stat st;
      ASSERT_EQ(::stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
      EXPECT_FALSE(fs::exists(dir.path / "made-through-the-link"));
      // Only the file's own name and the victim remain: no temporary file is left.
      std::size_t entries = 0;
      for (const auto& e : fs::directory_iterator(dir.path)) (void)e, ++entries;
      // A failed op on a missing name leaves only the victim (one entry). Any other outcome leaves
      // the name too: write on Missing gives 2, read_text on Missing gives 1.
      EXPECT_EQ(entries, k.kind == Kind::Missing && !got ? 1u : 2u);
      // Content is checked only for ops that write the text: touch writes none, and names with the
      // "read" prefix only read. The name must then be a regular file, not a link.
      if (got && ops[i].name != "touch" && ops[i].name.rfind("read", 0) != 0) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
        EXPECT_EQ(read_file(p), text);
      }
    }
  }
}

TEST(OwnFiles, ReadsAreBounded) {
  TempDir dir;
  const fs::path p = dir.path / "f";
  write_file(p, std::string(100, 'x'));
  // The bound is inclusive: a 100-byte file reads with 100 and fails with 99.
  EXPECT_EQ(file::read_text(p, 100).value(), std::string(100, 'x'));
  auto over = file::read_text(p, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), p.string() + " is larger than 99 bytes");
  // Files whose size the system does not tell are bounded as they are read.
  EXPECT_FALSE(file::read_text("/proc/self/cmdline", 1));
  EXPECT_TRUE(file::read_text("/proc/self/cmdline", 1 << 20));
}

// Fifty replacements must each end with p alone beside the planted link, for two entries in all.
// The last value written, "49", is what remains.
TEST(OwnFiles, ReplacementsUseFreshNamesAndLeaveNothingBehind) {
  TempDir dir;
  const fs::path p = dir.path / ".window-state.json";
  // The names a replacement once used (and any other) are not written through.
  fs::create_symlink(dir.path / "victim", dir.path / ".window-state.json.tmp");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(file::replace(p, std::to_string(i)));
  EXPECT_EQ(read_file(p), "49");
  EXPECT_FALSE(fs::exists(dir.path / "victim"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) (void)e, ++entries;
  EXPECT_EQ(entries, 2u);
}

// The 2 passed to Folder::open marks the last two steps, "app" and "nets", as ones that must not
// be links. Steps above them, such as base, are followed.
TEST(OwnFolders, TheProgramsStepsAreNeverFollowed) {
  // The folder "{base}/app/nets", of which "app/nets" is the program's (two steps).
  enum class Plant { Nothing, Real, NetsLink, AppLink, BaseLink, NetsFile };
  struct Case {
    std::string name;
    Plant plant;
    // Whether missing folders are made, as the "made when missing" case shows.
    bool create;
    std::string want;  // "" for success, else the error ({} for the base joined with `step`)
    // Appended to base to form the path named in the error.
    std::string step;
  };
  const Case cases[] = {
      {"real folders (the control)", Plant::Real, false, "", ""},
      {"made when missing", Plant::Nothing, true, "", ""},
      {"missing", Plant::Nothing, false, "No such file or directory (os error 2)", ""},
      {"the cache folder a link", Plant::NetsLink, true, "{} is a symbolic link", "app/nets"},
      {"the program's folder a link", Plant::AppLink, true, "{} is a symbolic link", "app"},
      {"the cache folder a file", Plant::NetsFile, true, "Not a directory (os error 20)", ""},
      // Above the program's folder is the user's environment: followed as usual.
      {"the base a link", Plant::BaseLink, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // outside holds old.onnx, the file the links try to reach.
    const fs::path base = dir.path / "base", outside = dir.path / "outside";
    fs::create_directories(outside);
    write_file(outside / "old.onnx", "outside");
    switch (c.plant) {
      case Plant::Nothing:
        break;
      case Plant::Real:
        fs::create_directories(base / "app" / "nets");
        break;
      case Plant::NetsLink:
        fs::create_directories(base / "app");
        fs::create_directory_symlink(outside, base / "app" / "nets");
        break;
      case Plant::AppLink:
        fs::create_directories(base);
        fs::create_directory_symlink(outside, base / "app");
        fs::create_directories(outside / "nets");
        break;
      case Plant::BaseLink:
        fs::create_directories(outside / "app" / "nets");
        // base itself is the link. It lies above the checked steps, so the open succeeds through
        // it.
        fs::create_directory_symlink(outside, base);
        break;
      case Plant::NetsFile:
        write_file(base / "app" / "nets", "a file");
        break;
    }
    auto folder = file::Folder::open(base / "app" / "nets", 2, c.create);
    std::string want = c.want;
    if (auto at = want.find("{}"); at != std::string::npos)
      want.replace(at, 2, (base / c.step).string());
    ASSERT_EQ(folder ? std::string() : folder.error().message(), want);
    if (!folder) {
      // Nothing was made or changed where the link points.
      EXPECT_EQ(read_file(outside / "old.onnx"), "outside");
      std::size_t entries = 0;
      for (const auto& e : fs::recursive_directory_iterator(outside)) (void)e, ++entries;
      // outside keeps only old.onnx. The AppLink setup also made outside/nets, so two entries are
      // counted there.
      EXPECT_EQ(entries, c.plant == Plant::AppLink ? 2u : 1u);
      continue;
    }
    EXPECT_EQ(folder->path(), base / "app" / "nets");
    // The file operations stay in the folder held open, even once it is renamed away.
    ASSERT_TRUE(file::replace(*folder, "recent.json", "[1]"));
    // The second replace overwrites a file that already exists in the held folder.
    ASSERT_TRUE(file::replace(*folder, "recent.json", "[2]"));
    const std::string bytes = "model";
    ASSERT_TRUE(file::write_new(
        *folder, "n.partial", {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    EXPECT_EQ(file::read_text(*folder, "recent.json").value(), "[2]");
    EXPECT_TRUE(file::touch(*folder, "n.partial"));
    // A name that climbs out with ".." does not reach outside's file.
    EXPECT_FALSE(file::read_text(*folder, "../outside/old.onnx"));
    // The folder is renamed and a link to outside is put at its old name. The next replace still
    // lands in "moved", because the open folder is used rather than the path being looked up
    // again.
    fs::rename(base / "app" / "nets", base / "app" / "moved");
    fs::create_directory_symlink(outside, base / "app" / "nets");
    ASSERT_TRUE(file::replace(*folder, "recent.json", "[3]"));
    EXPECT_EQ(read_file(base / "app" / "moved" / "recent.json"), "[3]");
    // Nothing went through the new link.
    EXPECT_FALSE(fs::exists(outside / "recent.json"));
  }
}

}  // namespace

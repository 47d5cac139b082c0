// Cache folder pruning on real folders with set modification times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "framework/runtime/log.hpp"
#include "src/disk_cache.hpp"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

class DiskCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/disk_cache_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "nets";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    // The immutable attribute is cleared first, because remove_all cannot delete an immutable
    // file. Only the paths that set_immutable managed to set are in this list.
    for (const auto& p : immutable_) set_immutable(p, false);
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  // A file or folder with its modification time `age` seconds in the past.
  fs::path make(const std::string& name, int age, bool folder = false) {
    // A folder entry holds a nested folder with a file plus a file of its own, so pruning it has
    // to remove a non-empty tree.
    fs::path p = dir_ / name;
    if (folder) {
      fs::create_directories(p / "inner");
      std::ofstream(p / "inner" / "model.bin") << "compiled";
      std::ofstream(p / "weights") << "w";
    } else {
      std::ofstream(p) << name;
    }
    // The age is set after the contents are written, because creating files inside a folder
    // refreshes the folder's modification time.
    set_age(p, age);
    return p;
  }

  static void set_age(const fs::path& p, int age) {
    // Whole seconds only: an age of 100 puts the modification time 100 seconds before now.
    const timespec now = {::time(nullptr) - age, 0};
    // The first element is the access time, which UTIME_OMIT leaves unchanged; the second sets the
    // modification time. AT_SYMLINK_NOFOLLOW dates a symbolic link itself rather than its target.
    const timespec times[2] = {{0, UTIME_OMIT}, now};
    // An ASSERT in a void helper only returns from the helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  std::set<std::string> listing() const {
    std::set<std::string> out;
    // Only names are collected, into a sorted set, and dot names are included, so the tests can
    // check that they survive.
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  // Sets or clears the immutable attribute; false when the file system or the
  // process's privileges do not allow it.
  bool set_immutable(const fs::path& p, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      // Only FS_IMMUTABLE_FL is changed; every other flag the file already had is written back as
      // it was.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    // A path is recorded only when the attribute was really set, so TearDown clears exactly those.
    if (ok && on) immutable_.push_back(p);
    return ok;
  }

  fs::path root_, dir_;
  std::vector<fs::path> immutable_;
};

// The tests compare expected messages against this alternate-form text of the error.
std::string error_text(const fw::Error& e) { return fmt::format("{:#}", e); }

TEST_F(DiskCache, KeepsTheTouchedEntryAndTheNewestOthers) {
  // six stored networks, touch the oldest one
  for (int i = 0; i < 6; ++i) make(fmt::format("net{}", i), 100 * (i + 1));
  fw::log::Capture logs;
  // With keep 4 the touched net5 takes one place and the three newest others, net0 to net2, take
  // the rest. net3 and net4 are removed, and this raises no warning.
  ASSERT_TRUE(disk_cache::keep_recent(dir_ / "net5", 4).ok());
  EXPECT_EQ(listing(), (std::set<std::string>{"net0", "net1", "net2", "net5"}));
  EXPECT_TRUE(logs.messages(fw::log::Level::Warn).empty());
}

TEST_F(DiskCache, TouchOnlyRefreshesTheModificationTime) {
  const fs::path a = make("a", 1000), b = make("b", 2000);
  struct stat before;
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  ASSERT_TRUE(disk_cache::keep_recent(a, 2).ok());
  EXPECT_EQ(listing(), (std::set<std::string>{"a", "b"}));
  struct stat after;
  ASSERT_EQ(::stat(a.c_str(), &after), 0);
  // The touched entry's modification time must be within a minute of now.
  EXPECT_GE(after.st_mtim.tv_sec, ::time(nullptr) - 60);
  // The access time is compared to the nanosecond, so the touch must set only the modification
  // time.
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

  // keep 0 deletes even the touched entry
  ASSERT_TRUE(disk_cache::keep_recent(b, 0).ok());
  // With keep 0 both a and b are gone.
  EXPECT_TRUE(listing().empty());
}

TEST_F(DiskCache, DotNamesAreNeitherCountedNorDeleted) {
  make(".hidden", 100000);
  make(".lock", 90000, true);
  make("old", 5000);
  make("older", 6000);
  const fs::path entry = make("entry", 7000);
  ASSERT_TRUE(disk_cache::keep_recent(entry, 2).ok());
  // The dot names are the oldest, yet they are neither removed nor counted. The touched entry plus
  // one other fills keep 2, so old at 5000 stays and older at 6000 goes.
  EXPECT_EQ(listing(), (std::set<std::string>{".hidden", ".lock", "entry", "old"}));
}

TEST_F(DiskCache, FoldersGoWithTheirContentsAndLinksAlone) {
  // compiled-model folders; a symbolic link to a folder counts as a file
  const fs::path target = root_ / "elsewhere";
  fs::create_directory(target);
  std::ofstream(target / "keep.txt") << "x";
  // compiled0 is the newest at 100 seconds and compiled7 the oldest at 800.
  for (int i = 0; i < 8; ++i) make(fmt::format("compiled{}", i), 100 * (i + 1), true);
  fs::create_directory_symlink(target, dir_ / "link");
  // Through set_age's AT_SYMLINK_NOFOLLOW this dates the link itself, making it and leftover.tmp
  // the oldest entries.
  set_age(dir_ / "link", 50000);
  make("leftover.tmp", 40000);
  // compiled7 plus the five newest others, compiled0 to compiled4, fill keep 6. compiled5,
  // compiled6, leftover.tmp and the link are removed.
  ASSERT_TRUE(disk_cache::keep_recent(dir_ / "compiled7", 6).ok());
  EXPECT_EQ(listing(), (std::set<std::string>{"compiled0", "compiled1", "compiled2", "compiled3",
                                              "compiled4", "compiled7"}));
  // The link's target and its contents survive, so the link was removed without being followed.
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "compiled0" / "inner" / "model.bin"));
}

TEST_F(DiskCache, TrailingSlashesNameTheEntryNotItsContents) {
  for (int i = 0; i < 4; ++i) make(fmt::format("compiled{}", i), 100 * (i + 1), true);
  for (const char* suffix : {"/", "//"}) {
    SCOPED_TRACE(suffix);
    // On the first pass compiled3 is touched, which leaves it and compiled0 as the two kept, and
    // compiled1 and compiled2 are removed. The second pass then finds nothing more to prune.
    ASSERT_TRUE(disk_cache::keep_recent((dir_ / "compiled3").string() + suffix, 2).ok());
    // The entry's own contents stay; its siblings in the cache folder are pruned.
    EXPECT_TRUE(fs::exists(dir_ / "compiled3" / "inner" / "model.bin"));
    EXPECT_TRUE(fs::exists(dir_ / "compiled3" / "weights"));
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"compiled0", "compiled3"}));
}

TEST_F(DiskCache, FailuresBeforeDeletingAnything) {
  make("a", 100);
  make("b", 200);
  // Keep 0 would remove everything, so an unchanged listing shows that each failure comes before
  // any deletion. An empty path fails like a missing one, and a path below a regular file fails
  // with not a directory.
  const std::pair<fs::path, std::string> cases[] = {
      {dir_ / "missing", "No such file or directory (os error 2)"},
      {fs::path(), "No such file or directory (os error 2)"},
      {dir_ / "a" / "child", "Not a directory (os error 20)"},
  };
  for (const auto& [entry, text] : cases) {
    auto st = disk_cache::keep_recent(entry, 0);
    ASSERT_FALSE(st.ok()) << entry;
    EXPECT_EQ(error_text(st.error()), text) << entry;
    EXPECT_EQ(listing(), (std::set<std::string>{"a", "b"})) << entry;
  }
}

TEST_F(DiskCache, BareNameIsAnEntryOfTheCurrentFolder) {
  make("a", 100);
  make("b", 200);
  const fs::path cwd = fs::current_path();
  // The relative name "b" is resolved against the current folder, which here is the cache folder.
  fs::current_path(dir_);
  auto st = disk_cache::keep_recent("b", 1);
  // The current folder is restored before any ASSERT can return, so the process is not left inside
  // dir_ when TearDown deletes it.
  fs::current_path(cwd);
  // gtest evaluates a streamed message only when the assertion fails.
  ASSERT_TRUE(st.ok()) << error_text(st.error());
  EXPECT_EQ(listing(), std::set<std::string>{"b"});
}

TEST_F(DiskCache, FailedRemovalIsLoggedAndSkipped) {
  // A folder holding an immutable file cannot be removed, not even by root.
  const fs::path stuck = make("stuck", 3000, true);
  // Without the immutable attribute, root is skipped because root can still delete from a
  // read-only folder. Otherwise mode 0555 on the folder blocks removing its entries.
  if (!set_immutable(stuck / "weights", true)) {
    if (::geteuid() == 0) GTEST_SKIP() << "no immutable attribute here and running as root";
    ::chmod(stuck.c_str(), 0555);  // without privileges a read-only folder is enough
  }
  set_age(stuck, 3000);
  make("oldest", 4000);
  make("new", 10);
  // The ages are new at 10, stuck at 3000, oldest at 4000 and entry at 5000. Keep 2 holds the
  // touched entry and new, which leaves stuck and then oldest as the ones to remove.
  const fs::path entry = make("entry", 5000);

  fw::log::Capture logs;
  auto st = disk_cache::keep_recent(entry, 2);
  ::chmod(stuck.c_str(), 0755);
  ASSERT_TRUE(st.ok()) << error_text(st.error());
  const auto warns = logs.messages(fw::log::Level::Warn, "velmora_lib::disk_cache");
  ASSERT_EQ(warns.size(), 1u);
  const std::string want = fmt::format("removing {}: ", stuck.string());
  // An rfind at position 0 works as a starts-with check on the warning text.
  EXPECT_EQ(warns[0].rfind(want, 0), 0u) << warns[0];
  EXPECT_NE(warns[0].find("(os error "), std::string::npos) << warns[0];
  // the older candidate after the failed one is still removed
  EXPECT_EQ(listing(), (std::set<std::string>{"entry", "new", "stuck"}));
  // The protected file is still in place inside stuck.
  EXPECT_TRUE(fs::exists(stuck / "weights"));
}

}  // namespace

TEST_F(DiskCache, ALinkedEntryIsNeitherTouchedNorFollowed) {
  const fs::path target = root_ / "elsewhere.onnx";
  std::ofstream(target) << "not ours";
  set_age(target, 9000);
  const fs::path entry = dir_ / "net.onnx";
  fs::create_symlink(target, entry);
  make("a", 100);
  make("b", 200);
  // Keep 0 would remove everything, but an entry that is a symbolic link is rejected first.
  auto st = disk_cache::keep_recent(entry, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(error_text(st.error()), fmt::format("{} is a symbolic link", entry.string()));
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // stat follows the link, so this reads the target's own time, which must still be about 9000
  // seconds old.
  EXPECT_LE(info.st_mtim.tv_sec, ::time(nullptr) - 8000) << "the link's target was touched";
  EXPECT_EQ(listing(), (std::set<std::string>{"a", "b", "net.onnx"}));
}

TEST_F(DiskCache, PrunedFoldersNeverLeadOutThroughALink) {
  // Links inside a pruned folder, to a folder and to a file elsewhere, go as links.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "deep");
  std::ofstream(outside / "deep" / "keep.bin") << "keep";
  std::ofstream(outside / "keep.txt") << "keep";
  const fs::path old = make("compiled-old", 5000, true);
  fs::create_directory_symlink(outside, old / "inner" / "to-folder");
  fs::create_symlink(outside / "keep.txt", old / "to-file");
  // The age is set again because adding to-file directly inside the folder refreshed its
  // modification time.
  set_age(old, 5000);
  const fs::path entry = make("compiled-new", 10, true);
  fw::log::Capture logs;
  // Keep 1 leaves only compiled-new, and compiled-old is removed together with the links inside
  // it.
  ASSERT_TRUE(disk_cache::keep_recent(entry, 1).ok());
  // No warning means that no removal failed.
  EXPECT_TRUE(logs.messages(fw::log::Level::Warn).empty());
  EXPECT_EQ(listing(), std::set<std::string>{"compiled-new"});
  // The files outside are intact, so the links were removed as links and not followed.
  EXPECT_TRUE(fs::exists(outside / "deep" / "keep.bin"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(DiskCache, ALinkInPlaceOfTheCacheFolderIsNeverPruned) {
  // Six older files in a folder elsewhere; the cache folder, or the program's
  // folder above it, made a link to it. A real folder is the control.
  struct Case {
    std::string name;
    std::string link;  // below root_, made a link; empty for none
  };
  const Case cases[] = {
      {"real folder (the control)", ""},
      {"the cache folder a link", "app/nets"},
      {"the program's folder a link", "app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = root_ / "outside", cache = root_ / "app" / "nets";
    std::error_code ec;
    // Each case clears the previous case's layout first. A link at root_/app is removed as a link,
    // and error_code keeps missing paths from throwing.
    fs::remove_all(outside, ec);
    fs::remove_all(root_ / "app", ec);
    // Here root_/app points at outside, so the cache path root_/app/nets resolves to outside/nets.
    if (c.link == "app") {
      fs::create_directories(outside / "nets");
      fs::create_directory_symlink(outside, root_ / "app");
    } else if (c.link == "app/nets") {
      fs::create_directories(outside);
      fs::create_directories(root_ / "app");
      fs::create_directory_symlink(outside, cache);
    } else {
      fs::create_directories(cache);
    }
    // dir_ is pointed at the real folder the cache path resolves to, so make and listing work
    // there directly.
    dir_ = c.link == "app" ? outside / "nets" : c.link.empty() ? cache : outside;
    // old0 is 1000 seconds old and old5 the oldest at 6000.
    for (int i = 0; i < 6; ++i) make(fmt::format("old{}", i), 1000 * (i + 1));
    const std::set<std::string> before = listing();
    // In the link cases this path runs through the link.
    auto st = disk_cache::keep_recent(cache / "old5", 4);
    if (c.link.empty()) {
      ASSERT_TRUE(st.ok()) << error_text(st.error());
      // The control prunes normally: old5 plus old0 to old2 fill keep 4.
      EXPECT_EQ(listing(), (std::set<std::string>{"old0", "old1", "old2", "old5"}));
      continue;
    }
    ASSERT_FALSE(st.ok());
    // The error names whichever path component is the link, the cache folder itself or the
    // program's folder above it.
    EXPECT_EQ(error_text(st.error()),
              fmt::format("{} is a symbolic link", (root_ / c.link).string()));
    EXPECT_EQ(listing(), before);
    struct stat info;
    ASSERT_EQ(::stat((dir_ / "old5").c_str(), &info), 0);
    // old5 started at 6000 seconds, so a time at least 5000 seconds old shows it was not touched.
    EXPECT_LE(info.st_mtim.tv_sec, ::time(nullptr) - 5000) << "touched through the link";
  }
}

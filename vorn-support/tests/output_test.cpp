// The outputs: the order of gathered and large writes, the first failure kept
// and handed back, and the atomic file that appears whole on commit and not
// at all otherwise.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_support/output.hpp"

namespace {

using namespace vorn_support;

// A fresh empty directory, removed with its contents at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-output-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }

 private:
  std::string path_;
};

std::string read_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return std::move(text).str();
}

// Small writes are gathered; one that does not fit sends what was gathered
// first, and one as large as the buffer then goes straight through.
TEST(Output, KeepsTheOrderOfSmallAndLargeWrites) {
  StringOutput out;
  std::string expected;
  char fill = 'a';
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{40000}, std::size_t{2}, std::size_t{1} << 20, std::size_t{3}, std::size_t{32767},
        std::size_t{32768}, (std::size_t{1} << 20) + 5, std::size_t{1000000}, std::size_t{70000}, std::size_t{5}}) {
    const std::string piece(size, fill++);
    out.write(piece);
    expected += piece;
  }
  EXPECT_EQ(out.take(), expected);
}

// Fails every write once `limit` bytes have gone through.
class FailingOutput final : public Output {
 public:
  explicit FailingOutput(std::size_t limit) : limit_(limit) {}
  std::size_t calls = 0;

 protected:
  std::expected<void, OutputError> write_through(std::string_view bytes) override {
    ++calls;
    written_ += bytes.size();
    if (written_ > limit_) return std::unexpected(OutputError{"cannot write: disk full"});
    return {};
  }

 private:
  std::size_t limit_;
  std::size_t written_ = 0;
};

TEST(Output, KeepsItsFirstFailureAndDropsLaterWrites) {
  FailingOutput out(10);
  out.write(std::string(2u << 20, 'x'));
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.status(), std::unexpected(OutputError{"cannot write: disk full"}));
  const std::size_t calls = out.calls;
  out.write(std::string(3u << 20, 'y'));
  out.write('z');
  EXPECT_EQ(out.flush(), std::unexpected(OutputError{"cannot write: disk full"}));
  EXPECT_EQ(out.calls, calls);
  // A failure found only when the buffer is handed over.
  FailingOutput late(0);
  late.write("abc");
  EXPECT_FALSE(late.failed());
  EXPECT_FALSE(late.flush().has_value());
  EXPECT_TRUE(late.failed());
}

TEST(AtomicFileOutput, AppearsWholeOnCommitAndNotAtAllOtherwise) {
  TemporaryDirectory directory;
  const std::string target = directory.file("result.json");
  {
    AtomicFileOutput out(target);
    out.write(std::string(3u << 20, 'x'));  // more than one buffer
    out.write("end");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(out.commit().has_value());
  }
  EXPECT_EQ(read_file(target), std::string(3u << 20, 'x') + "end");
  EXPECT_EQ(directory.entries(), std::vector<std::string>{"result.json"});

  // Abandoned (an error while producing the content): the old file stays and
  // no temporary file is left behind.
  {
    AtomicFileOutput out(target);
    out.write("partial");
  }
  EXPECT_EQ(read_file(target).size(), (3u << 20) + 3);
  EXPECT_EQ(directory.entries(), std::vector<std::string>{"result.json"});

  // The file gets the ordinary mode, not the temporary file's private one.
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicFileOutput, UnwritableTargetsFailWithAMessage) {
  TemporaryDirectory directory;
  const std::string missing = directory.file("missing/result.json");
  AtomicFileOutput nowhere(missing);
  EXPECT_TRUE(nowhere.failed());
  nowhere.write("x");
  const auto refused = nowhere.commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("cannot create " + missing + " in " + directory.file("missing")))
      << refused.error().message;
  EXPECT_EQ(
      AtomicFileOutput("").status(),
      std::unexpected(OutputError{"cannot write an output file: the path is empty (give - for standard output)"}));
  // A directory in the way: the rename fails and the temporary file goes.
  const std::string blocked = directory.file("blocked");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  {
    AtomicFileOutput out(blocked);
    out.write("x");
    const auto committed = out.commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(committed.error().message.starts_with("cannot write " + blocked + ": ")) << committed.error().message;
  }
  EXPECT_EQ(directory.entries(), std::vector<std::string>{"blocked"});
}

// Records what the output tells its tracker.
class RecordingTracker final : public TemporaryFileTracker {
 public:
  std::vector<std::string> events;
  void created(const char* path) noexcept override { events.push_back(std::string("created ") + path); }
  void gone(const char* path) noexcept override { events.push_back(std::string("gone ") + path); }
};

TEST(AtomicFileOutput, TellsItsTrackerWhileTheTemporaryFileExists) {
  TemporaryDirectory directory;
  const std::string target = directory.file("result.json");
  for (const bool commit : {true, false}) {
    RecordingTracker tracker;
    std::string temporary;
    {
      AtomicFileOutput out(target, &tracker);
      ASSERT_EQ(tracker.events.size(), 1u);
      temporary = tracker.events[0].substr(std::string("created ").size());
      EXPECT_TRUE(temporary.starts_with(target + ".")) << temporary;
      EXPECT_TRUE(std::filesystem::exists(temporary));
      out.write("x");
      if (commit) {
        EXPECT_TRUE(out.commit().has_value());
      }
    }
    EXPECT_EQ(tracker.events, (std::vector<std::string>{"created " + temporary, "gone " + temporary}));
    EXPECT_FALSE(std::filesystem::exists(temporary));
  }
  // A special file is written in place: no temporary file to track.
  RecordingTracker tracker;
  AtomicFileOutput null("/dev/null", &tracker);
  null.write("x");
  EXPECT_TRUE(null.commit().has_value());
  EXPECT_EQ(tracker.events, std::vector<std::string>{});
}

// Writes `text` to `path` and commits; whether that went through.
bool write_committed(const std::string& path, std::string_view text) {
  AtomicFileOutput out(path);
  out.write(text);
  return out.commit().has_value();
}

// A symbolic link is followed: its target gets the bytes and the link stays,
// through relative and absolute links, chains of them and a dangling one.
TEST(AtomicFileOutput, WritesTheTargetOfASymbolicLink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> what it points to
    std::string written;                                     // the path given
    std::string target;                                      // the file that gets the bytes
  };
  TemporaryDirectory directory;
  ASSERT_EQ(::mkdir(directory.file("sub").c_str(), 0755), 0);
  const Case cases[] = {
      {"relative", {{"link.txt", "target.txt"}}, "link.txt", "target.txt"},
      {"absolute", {{"link.txt", directory.file("target.txt")}}, "link.txt", "target.txt"},
      {"relative to the link's directory", {{"sub/link.txt", "../target.txt"}}, "sub/link.txt", "target.txt"},
      {"chain", {{"first", "second"}, {"second", "sub/target.txt"}}, "first", "sub/target.txt"},
      {"dangling", {{"link.txt", "sub/new.txt"}}, "link.txt", "sub/new.txt"},
  };
  for (const Case& c : cases) {
    for (const auto& [link, to] : c.links) ASSERT_EQ(::symlink(to.c_str(), directory.file(link).c_str()), 0) << c.name;
    ASSERT_TRUE(write_committed(directory.file(c.written), c.name)) << c.name;
    EXPECT_EQ(read_file(directory.file(c.target)), c.name) << c.name;
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(directory.file(link))) << c.name << ": " << link;
      EXPECT_EQ(std::filesystem::read_symlink(directory.file(link)).string(), to) << c.name;
      std::filesystem::remove(directory.file(link));
    }
    std::filesystem::remove(directory.file(c.target));
  }
  EXPECT_EQ(directory.entries(), std::vector<std::string>{"sub"});
  // A loop of links is refused, and nothing is created.
  ASSERT_EQ(::symlink("b", directory.file("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", directory.file("b").c_str()), 0);
  AtomicFileOutput loop(directory.file("a"));
  ASSERT_TRUE(loop.failed());
  EXPECT_EQ(loop.status().error().message, "cannot write " + directory.file("a") + ": " + std::strerror(ELOOP));
}

TEST(AtomicFileOutput, AnExistingFileKeepsItsPermissions) {
  TemporaryDirectory directory;
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
    const std::string target = directory.file("kept");
    ASSERT_TRUE(write_committed(target, "old"));
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(write_committed(target, "new"));
    struct stat info{};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(read_file(target), "new");
  }
}

// One of the process's own descriptors, named directly or through a link as
// /dev/stdout is (a link to /proc/self/fd/1), is written through that
// descriptor: the file open on it is neither replaced nor rewound.
TEST(AtomicFileOutput, WritesThroughADescriptorOfTheProcess) {
  TemporaryDirectory directory;
  const std::string file = directory.file("standard-output");
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::write(descriptor, "before,", 7), 7);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string number = std::to_string(descriptor);
  ASSERT_EQ(::symlink(("/proc/self/fd/" + number).c_str(), directory.file("stdout").c_str()), 0);
  for (const std::string& path : {"/proc/self/fd/" + number, "/dev/fd/" + number, directory.file("stdout")}) {
    EXPECT_TRUE(is_special_file(path)) << path;
    EXPECT_TRUE(write_committed(path, path + ",")) << path;
  }
  ASSERT_EQ(::close(descriptor), 0);
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(file),
            "before,/proc/self/fd/" + number + ",/dev/fd/" + number + "," + directory.file("stdout") + ",");
  EXPECT_TRUE(std::filesystem::is_symlink(directory.file("stdout")));
  EXPECT_EQ(directory.entries(), (std::vector<std::string>{"standard-output", "stdout"}));
}

}  // namespace

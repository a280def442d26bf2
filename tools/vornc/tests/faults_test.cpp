// vornc under faults: interrupted runs, outputs that cannot be written, and
// outputs that are not regular files. No run may leave a partial output or a
// temporary file behind, and an unwritable output is one line and exit 2.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "run_vornc.hpp"

extern char** environ;

namespace vornc {
namespace {

using testing::RunResult;
using testing::TemporaryDirectory;

// Starts `program` with `arguments`, standard output and error to the given
// files, standard input empty; returns the child's id.
pid_t start(const std::string& program, const std::vector<std::string>& arguments, const std::string& out_path,
            const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> storage{program};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) ADD_FAILURE() << "cannot start " << program;
  return spawned == 0 ? child : -1;
}

int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

RunResult finished(pid_t child, const TemporaryDirectory& streams) {
  const int status = wait_for(child);
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(streams.file("out")),
                   testing::read_file(streams.file("err"))};
}

bool one_line(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

const std::vector<std::string> long_programs_run(const std::string& output) {
  return {"gemm", "--rows", "4096", "--inner", "4096", "--columns", "4096", "--emit", "programs", "-o", output};
}

TEST(Faults, AnInterruptedRunLeavesNoFileAndNoTemporary) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    TemporaryDirectory streams;
    TemporaryDirectory target;
    const pid_t child =
        start(VORNC_PATH, long_programs_run(target.file("programs.json")), streams.file("out"), streams.file("err"));
    ASSERT_GT(child, 0);
    // Wait until the temporary output file exists, i.e. vornc is writing.
    bool writing = false;
    while (!writing) {
      int status = 0;
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      ASSERT_EQ(ended, 0) << "vornc ended before it started writing: " << testing::read_file(streams.file("err"));
      writing = !target.entries().empty();
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(::kill(child, signal_number), 0);
    const int status = wait_for(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(target.entries(), std::vector<std::string>{});
  }
}

TEST(Faults, AFullOutputExitsTwoWithOneLine) {
  // Standard output on a device that is always full.
  TemporaryDirectory streams;
  const pid_t child =
      start(VORNC_PATH, {"gemm", "--rows", "128", "--inner", "128", "--columns", "128", "--emit", "programs"},
            "/dev/full", streams.file("err"));
  ASSERT_GT(child, 0);
  const int status = wait_for(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  const std::string err = testing::read_file(streams.file("err"));
  EXPECT_TRUE(one_line(err)) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}

TEST(Faults, AFileThatCannotGrowLeavesNoFile) {
  // The file-size limit stands in for a disk that fills during the write:
  // writes past it fail, as on a full disk (SIGXFSZ ignored, as the shell's
  // trap passes on to vornc).
  TemporaryDirectory streams;
  TemporaryDirectory target;
  const std::string output = target.file("programs.json");
  const std::string script = std::string("ulimit -f 64; trap '' XFSZ; exec \"$0\" \"$@\"");
  std::vector<std::string> arguments{"-c", script, VORNC_PATH};
  for (const std::string& argument : long_programs_run(output)) arguments.push_back(argument);
  const RunResult result = finished(start("/bin/sh", arguments, streams.file("out"), streams.file("err")), streams);
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(one_line(result.err)) << result.err;
  EXPECT_NE(result.err.find("cannot write " + output), std::string::npos) << result.err;
  EXPECT_EQ(target.entries(), std::vector<std::string>{});
}

TEST(Faults, AnOutputThatIsNotARegularFileIsWrittenInPlace) {
  // A named pipe stays a pipe and receives the output; renaming a file over
  // it would have replaced it.
  TemporaryDirectory streams;
  TemporaryDirectory target;
  const std::string pipe = target.file("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const RunResult result = finished(
      start(VORNC_PATH, {"exchange", "point-to-point", "--sender", "0", "--receiver", "1", "--words", "4", "-o", pipe},
            streams.file("out"), streams.file("err")),
      streams);
  std::string received(4096, '\0');
  const ssize_t length = ::read(reader, received.data(), received.size());
  ::close(reader);
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat node{};
  ASSERT_EQ(::lstat(pipe.c_str(), &node), 0);
  EXPECT_TRUE(S_ISFIFO(node.st_mode));
  EXPECT_GT(length, 0);
  EXPECT_EQ(target.entries(), std::vector<std::string>{"pipe"});
}

}  // namespace
}  // namespace vornc

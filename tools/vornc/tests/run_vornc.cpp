/*
 * Provides test helpers: a scratch directory that is removed on destruction, whole-file reads and
 * writes in binary mode, and a runner for the executable at VORNC_PATH. run_vornc writes the input
 * into its own temporary directory. It spawns the child with descriptors 0, 1 and 2 opened on
 * files there and waits for it. It then reads the two output files back before that directory is
 * removed at return. Callers get the exit status, or -1 when the child did not exit normally,
 * together with the captured text.
 */
#include "run_vornc.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vornc::testing {

TemporaryDirectory::TemporaryDirectory() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must live in a writable buffer;
  // on success the same string holds the created path.
  std::string pattern = (std::filesystem::temp_directory_path() / "vornc-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TemporaryDirectory::entries() const {
  std::vector<std::string> names;
  // directory_iterator yields entries in no set order, so the names are sorted to make lists
  // comparable in tests.
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << stream.rdbuf();
  return std::move(text).str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream stream(path, std::ios::binary);
  stream << text;
  // Checked after writing, so both a failed open and a failed write throw; a stream that failed to
  // open ignores the insertion.
  if (!stream) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

RunResult run_vornc(const std::vector<std::string>& arguments, const std::string& input) {
  // Standard streams go through files, which keeps the child from blocking on
  // a full pipe while the parent waits.
  TemporaryDirectory streams;
  // These paths live in `streams`, whose destructor runs only after read_file has read the outputs
  // below.
  const std::string in_path = streams.file("stdin");
  const std::string out_path = streams.file("stdout");
  const std::string err_path = streams.file("stderr");
  write_file(in_path, input);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child before exec, replacing its descriptors 0, 1 and 2 with these
  // files.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> argv_storage;
  // argv[0] is the executable path. The char pointers below point into argv_storage, which must
  // outlive the spawn, and argv ends with the null pointer exec requires.
  argv_storage.emplace_back(VORNC_PATH);
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  // posix_spawn returns an error number instead of setting errno. environ passes the parent's
  // environment to the child.
  const int spawned = posix_spawn(&child, VORNC_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " VORNC_PATH);

  int wait_status = 0;
  // waitpid is retried when a signal interrupts it; any other failure throws.
  while (::waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  RunResult result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace vornc::testing

/*
 * Runs a table of self-checks from the command line. run_main turns argv into RunnerOptions
 * through parse_arguments and passes them to run. run keeps the checks a filter selects, then
 * either lists their names or runs them on a pool of threads that take indices from one shared
 * counter. Each worker stores its Outcome under a mutex and wakes the reporting loop, which prints
 * verdicts in table order as soon as each one and all before it are done. A check's failure
 * message comes from the exception it throws, and fail() throws the CheckFailure that carries the
 * source location.
 */
#include "vorn_support/check_runner.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

namespace vorn_support::checks {

void fail(std::string message, std::source_location where) {
  throw CheckFailure(fmt::format("{}\n  at {}:{}", message, where.file_name(), where.line()));
}

// Options may come in any order and in any mix with filters. An argument that does not start with
// '-' is a filter, so "-" alone is an unknown option.
std::expected<RunnerOptions, std::string> parse_arguments(std::span<const std::string> args) {
  RunnerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--exact") {
      options.exact = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--test-threads" || arg.starts_with("--test-threads=")) {
      std::string value;
      if (arg == "--test-threads") {
        if (i + 1 == args.size()) return std::unexpected("--test-threads needs a value");
        // The value is the next argument, consumed here so the loop skips it, as in
        // "--test-threads 4".
        value = args[++i];
      } else {
        value = arg.substr(std::string_view("--test-threads=").size());
      }
      unsigned threads = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), threads);
      // from_chars must consume the whole text and give at least 1. "4x" stops early and "0" is
      // refused here, while a negative or overflowing value already makes ec non-zero.
      if (ec != std::errc{} || end != value.data() + value.size() || threads == 0) {
        return std::unexpected(fmt::format("--test-threads takes a whole number from 1 up, not `{}`", value));
      }
      options.threads = threads;
    } else if (arg.starts_with("-")) {
      return std::unexpected(fmt::format("unknown option `{}`", arg));
    } else {
      options.filters.push_back(arg);
    }
  }
  return options;
}

namespace {

bool selected(const CheckDescriptor& check, const RunnerOptions& options) {
  if (options.filters.empty()) return true;
  return std::ranges::any_of(options.filters, [&](const std::string& filter) {
    // With --exact a filter must equal the full name. Otherwise any filter found inside the name
    // selects the check, so "parse" selects both "a::parse" and "parse_all".
    return options.exact ? check.full_name == filter : check.full_name.find(filter) != std::string_view::npos;
  });
}

// Runs one check; nullopt when it passed, else its failure message.
std::optional<std::string> run_one(const CheckDescriptor& check) {
  std::optional<std::string> failure;
  try {
    check.entry();
  } catch (const CheckFailure& error) {
    failure = error.what();
  } catch (const std::exception& error) {
    failure = fmt::format("check stopped: {}", error.what());
  } catch (...) {
    failure = "check stopped by an unknown exception";
  }
  // A should_fail check inverts the verdict: any failure, even an unknown exception, counts as
  // passing.
  if (check.flags.should_fail) {
    if (failure) return std::nullopt;
    return std::string("check passed but was expected to fail");
  }
  return failure;
}

}  // namespace

int run(std::span<const CheckDescriptor> table, const RunnerOptions& options, std::ostream& out) {
  std::vector<const CheckDescriptor*> chosen;
  for (const CheckDescriptor& check : table) {
    if (selected(check, options)) chosen.push_back(&check);
  }
  if (options.list) {
    for (const CheckDescriptor* check : chosen) out << check->full_name << '\n';
    out.flush();
    return 0;
  }

  out << fmt::format("\nrunning {} checks\n", chosen.size());
  out.flush();

  struct Outcome {
    bool done = false;
    bool ignored = false;
    std::optional<std::string> failure;
  };
  // One Outcome per chosen check, at the check's index. While workers run, both they and the
  // reporting loop touch it only under the mutex.
  std::vector<Outcome> outcomes(chosen.size());
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};

  auto worker = [&] {
    // fetch_add hands each index to exactly one worker. Each worker stops at its first index past
    // the end.
    for (std::size_t i = next.fetch_add(1); i < chosen.size(); i = next.fetch_add(1)) {
      Outcome outcome;
      if (chosen[i]->flags.ignored) {
        outcome.ignored = true;
      } else {
        outcome.failure = run_one(*chosen[i]);
      }
      outcome.done = true;
      {
        std::lock_guard lock(mutex);
        outcomes[i] = std::move(outcome);
      }
      finished.notify_all();
    }
  };

  // Zero means one thread per hardware thread, or 1 when hardware_concurrency reports 0. The count
  // is then capped at the number of chosen checks: 3 checks on 16 cores start 3 workers, and none
  // chosen still starts one, which exits at once.
  unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(chosen.size(), 1)));
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);

  // Report in table order, each check as soon as it and all before it are done.
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    std::unique_lock lock(mutex);
    // The predicate makes a wake-up for another index, or a spurious one, send the loop back to
    // waiting.
    finished.wait(lock, [&] { return outcomes[i].done; });
    const Outcome& outcome = outcomes[i];
    const char* verdict = outcome.ignored ? "ignored" : outcome.failure ? "FAILED" : "ok";
    if (outcome.ignored) {
      ++ignored;
    } else if (outcome.failure) {
      ++failed;
    } else {
      ++passed;
    }
    out << fmt::format("test {} ... {}\n", chosen[i]->full_name, verdict);
    out.flush();
  }
  // Destroying the jthreads joins them, so the unlocked reads of outcomes below race with no
  // writer.
  pool.clear();

  if (failed != 0) {
    out << "\nfailures:\n";
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (!outcomes[i].failure) continue;
      const SourceSpan& at = chosen[i]->location;
      out << fmt::format("\n---- {} ({}:{}) ----\n{}\n", chosen[i]->full_name, at.file, at.line, *outcomes[i].failure);
    }
  }
  out << '\n';
  if (ignored != 0) out << fmt::format("{} ignored\n", ignored);
  out << fmt::format("{} passed, {} failed\n", passed, failed);
  out.flush();
  // Exit status 1 when any check failed; ignored checks do not count against it.
  return failed == 0 ? 0 : 1;
}

int run_main(std::span<const CheckDescriptor> table, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // --help anywhere, even beside an invalid argument, prints usage and runs nothing.
  if (std::ranges::find(args, std::string("--help")) != args.end()) {
    std::cout << "usage: " << (argc > 0 ? argv[0] : "vorn-selfcheck")
              << " [FILTER...] [--exact] [--list] [--test-threads N]\n";
    return 0;
  }
  auto options = parse_arguments(args);
  if (!options) {
    std::cerr << "error: " << options.error() << '\n';
    // Status 2 for bad arguments, apart from the 1 that run returns for failed checks.
    return 2;
  }
  return run(table, *options, std::cout);
}

}  // namespace vorn_support::checks

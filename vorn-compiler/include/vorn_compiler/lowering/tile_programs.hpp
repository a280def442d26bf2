// Per-tile programs: the schedule lowered into one step list per tile, all at
// once or one tile at a time (vorn_ir/tile_program.hpp holds the records).
#pragma once

#include <memory>
#include <vector>

#include "vorn_exchange/topology.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule.hpp"
#include "vorn_ir/tile_program.hpp"

namespace vorn_compiler {

// One program per tile (program i for tile i); the exchanges are lowered
// once for all of them (Schedule::lower_tile_programs forwards here).
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                                          const vorn_exchange::Topology& topology);
// The same, taking the schedule, for a caller that is done with it: each
// command's lists and texts are moved into its program instead of copied, and
// the schedule's transfers and commands are released as soon as they are
// lowered, their memory reused by the programs that follow. The result and
// its errors are those of the form above.
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(Schedule&& schedule,
                                                                          const vorn_exchange::Topology& topology);

// The per-tile programs of a schedule one at a time, in ascending tile order:
// the exchanges are lowered once when the stream is opened, and each next()
// hands out the following tile's program, equal to its entry in
// Schedule::lower_tile_programs. Programs are built a few dozen tiles at a
// time, so a caller that writes each program as it comes holds only those.
class TileProgramStream {
 public:
  // Lowers the exchanges; their error, if any, is returned unchanged.
  // Borrows the schedule, which must outlive the stream.
  [[nodiscard]] static Result<TileProgramStream> open(const Schedule& schedule,
                                                      const vorn_exchange::Topology& topology);
  // The same, taking the schedule: each command's lists and texts are moved
  // into the program that runs it instead of copied, so the programs cost
  // little memory beyond the schedule's own.
  [[nodiscard]] static Result<TileProgramStream> open(Schedule&& schedule, const vorn_exchange::Topology& topology);
  static Result<TileProgramStream> open(const Schedule&& schedule, const vorn_exchange::Topology& topology) = delete;

  TileProgramStream(TileProgramStream&&) noexcept;
  TileProgramStream& operator=(TileProgramStream&&) noexcept;
  ~TileProgramStream();

  // Whether every program has been handed out, or a failure ended the stream.
  [[nodiscard]] bool done() const noexcept;

  // The next tile's program, or the first failure met while building it,
  // which ends the stream. Must not be called once done().
  [[nodiscard]] Result<LoweredTileProgram> next();

 private:
  struct State;
  // Builds every program in one batch.
  friend Result<std::vector<LoweredTileProgram>> lower_tile_programs(Schedule&& schedule,
                                                                     const vorn_exchange::Topology& topology);
  explicit TileProgramStream(std::unique_ptr<State> state) noexcept;
  static Result<TileProgramStream> open_state(std::unique_ptr<State> state, const vorn_exchange::Topology& topology);
  std::unique_ptr<State> state_;
};

}  // namespace vorn_compiler

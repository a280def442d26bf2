/*
 * Checks the emulator against small lowered schedules. The checks cover data moving between tiles
 * in one exchange epoch, GEMM programs that a fixture lowers and then edits before running, and
 * the board's limits on tiles and SRAM. The AlteredGemm fixture plans and lowers one GEMM in
 * SetUp. Each test then edits a single exchange row, compute command or allocation, runs the
 * programs through run_gemm and checks either the product or the exact error text. That text names
 * the phase, the tile, the kernel and the address range, so a test fails if that wording changes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>

#include "vorn_emulator/machine.hpp"
#include "vorn_emulator/mathematics.hpp"
#include "vorn_emulator/run.hpp"
#include "vorn_exchange/decode.hpp"

namespace vorn_emulator {
namespace {

using vorn_compiler::Allocation;
using vorn_compiler::AllocationKind;
using vorn_compiler::LoweredTileProgram;
using vorn_compiler::LoweredTileStep;
using vorn_compiler::Phase;
using vorn_compiler::Schedule;
using vorn_compiler::TensorId;
using vorn_compiler::Transfer;
using vorn_exchange::Topology;

// Tile 3 sends its block to tile 1, which passes it straight back to tile 3
// in the same epoch: the relay must send what it has just received.
TEST(Machine, RelaysSendWhatTheyReceivedEarlierInTheEpoch) {
  Schedule schedule;
  // The machine below is created with the same 16 tiles, because run refuses a program count that
  // differs from the board's tile count.
  schedule.tile_count = 16;
  // Both transfers sit in one Exchange phase, so tile 1 must forward bytes it received earlier in
  // that same phase.
  schedule.phases.push_back(
      Phase{Phase::Exchange{{Transfer{3, 1, TensorId{0}, 256}, Transfer{1, 3, TensorId{0}, 256}}}});
  const auto staging = AllocationKind{AllocationKind::ExchangeStaging{0}};
  // Only tile 3's home copy is filled before the run, so the two staging buffers hold data only if
  // both transfers really happened.
  schedule.allocations = {
      Allocation{TensorId{0}, 3, 0x62000, 256, 0, 1, AllocationKind{AllocationKind::Home{}}},
      Allocation{TensorId{0}, 3, 0x52000, 256, 0, 1, staging},
      Allocation{TensorId{0}, 1, 0x50400, 256, 0, 1, staging},
  };
  const Topology topology = Topology::tarsk();
  auto programs = lower_programs(schedule, topology);
  ASSERT_TRUE(programs) << programs.error().message();
  auto machine = Machine::create(topology, 16);
  ASSERT_TRUE(machine);
  std::vector<std::uint8_t> block(256);
  // The bytes count up from 1 and the last one wraps to 0, so every byte of the block differs and
  // a shifted copy would not compare equal.
  std::iota(block.begin(), block.end(), std::uint8_t{1});
  ASSERT_TRUE(machine->write(3, 0x62000, block));
  auto run = machine->run(*programs, schedule.allocations);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(machine->read(1, 0x50400, 256), block);
  EXPECT_EQ(machine->read(3, 0x52000, 256), block);
  // The two 256-byte transfers together count 128 words.
  EXPECT_EQ(machine->counts().words_moved, 128u);
  // Only tiles 3 and 1 take part.
  EXPECT_EQ(machine->counts().tiles_touched, 2u);
  // Nothing else was written: reading a byte beside the block is refused.
  EXPECT_EQ(machine->read(3, 0x52100, 4).error().message(), "tile 3: nothing wrote 0x52100 (in 0x52100..0x52104)");
}

// A lowered 128 x 128 x 128 F32 GEMM on 16 tiles (one wave of four blocks on
// tiles 0..3, four rounds), whose programs a test alters before running.
class AlteredGemm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Judging by gemm_config in the GEMM run tests, the fields are rows, inner, columns, a fixed
    // 64, an inner block of 32, a row block of 64, 16 tiles, the two addresses, then the data
    // type. 128 / 32 gives the four rounds.
    auto planned = vorn_compiler::plan_blocked_gemm(
        {128, 128, 128, 64, 32, 64, 16, 0xa0000, 0xe8000, vorn_compiler::GemmDataType::F32});
    ASSERT_TRUE(planned);
    plan = std::move(*planned);
    auto lowered = lower_programs(plan.schedule, topology);
    ASSERT_TRUE(lowered);
    programs = std::move(*lowered);
  }

  // Runs the possibly edited `programs` rather than lowering `plan` again, so the changes to
  // programs and allocations both reach the emulator.
  Result<RunResult> run() { return run_gemm(plan, programs, topology, left, right); }

  // Returns a reference into `programs`, so a caller's edits change what run() executes. Any
  // tile/phase pair without an exchange step throws, and gtest reports that as a failure.
  LoweredTileStep::Exchange& exchange_step(std::uint16_t tile, std::uint64_t phase) {
    for (auto& step : programs[tile].steps) {
      if (auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value); exchange && exchange->phase == phase) {
        return *exchange;
      }
    }
    throw std::logic_error("no such exchange step");
  }
  // The command is reached through the step's `command` pointer, and edits through the returned
  // reference change the command that run() executes.
  vorn_compiler::LoweredComputeCommand& compute_step(std::uint16_t tile, std::uint64_t phase) {
    for (auto& step : programs[tile].steps) {
      if (auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value);
          compute && compute->command->phase == phase) {
        return *compute->command;
      }
    }
    throw std::logic_error("no such compute step");
  }
  // Rewrites the first word of `row` of the given family that `change`
  // accepts.
  template <typename Change>
  void alter_first(std::vector<std::uint32_t>& row, vorn_exchange::Opcode opcode, Change change) {
    for (std::uint32_t& word : row) {
      vorn_exchange::Instruction instruction = vorn_exchange::decode(word);
      // A word is rewritten only if it has the wanted opcode and `change` returns true, so the
      // lambda can both edit the instruction and pick which instruction to edit.
      if (instruction.opcode != opcode || !change(instruction)) continue;
      word = *vorn_exchange::encode(instruction);
      return;
    }
    // This fails the test only when no word in the row was accepted.
    FAIL() << "no word to alter";
  }

  Topology topology = Topology::tarsk();
  vorn_compiler::BlockedGemmPlan plan;
  std::vector<LoweredTileProgram> programs;
  Matrix left = seeded_matrix(128, 128, 1);
  // Seeds 1 and 2 give different operands, so a swapped or reused operand changes the product.
  Matrix right = seeded_matrix(128, 128, 2);
};

// This is the baseline: without it, a failure in the tests below could come from the plan itself
// rather than from the edit.
TEST_F(AlteredGemm, UnalteredProgramsGiveTheProduct) {
  auto result = run();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_LT(compare(result->output, exact_product(left, right)).largest_relative, 1e-5);
}

TEST_F(AlteredGemm, AMovedReceiveWindowIsCaught) {
  // Tile 0's first receive of round 1 lands 1 KiB higher than the kernel
  // reads it.
  alter_first(exchange_step(0, 2).row, vorn_exchange::Opcode::Pic, [](vorn_exchange::Instruction& pic) {
    pic.receive_control += 0x100;
    return true;
  });
  auto result = run();
  ASSERT_FALSE(result);
  // The moved receive causes no error when it writes. The fault shows up at phase 3, where the
  // kernel reads the old window and finds nothing was written there.
  EXPECT_EQ(result.error().message(),
            "phase 3, tile 0, kernel gemm_f32_accumulate_small_rows: input 0 reads 0x50000 (in 0x50000..0x52000), "
            "which nothing wrote");
}

TEST_F(AlteredGemm, AnInputAddressOnUnwrittenBytesNamesThePlace) {
  // Nothing on tile 2 writes 0x60000, so the kernel's read of the whole input span is refused.
  compute_step(2, 1).input_addresses[1] = 0x60000;
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "phase 1, tile 2, kernel gemm_f32_init_small_rows: input 1 reads 0x60000 (in 0x60000..0x62000), which "
            "nothing wrote");
}

TEST_F(AlteredGemm, AnInputAddressOnOtherDataGivesAMismatch) {
  // The right operand read from the left block's staging buffer.
  compute_step(1, 5).input_addresses[1] = compute_step(1, 5).input_addresses[0];
  auto result = run();
  // Every byte read was written, so the run succeeds. The emulator catches reads of unwritten
  // memory, not reads of the wrong data, and only the result check below shows the edit.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_GT(compare(result->output, exact_product(left, right)).largest_relative, 1e-3);
}

TEST_F(AlteredGemm, AReceiveListeningToASilentTileIsCaught) {
  alter_first(exchange_step(1, 0).row, vorn_exchange::Opcode::Xpic, [&](vorn_exchange::Instruction& xpic) {
    // The instruction that closes the receive is skipped, so only the receive that is opening is
    // pointed at tile 15. Tile 15 is outside the wave on tiles 0..3 and sends nothing in phase 0.
    if (xpic.closes_receive()) return false;
    xpic.selector = *topology.physical(15);
    return true;
  });
  auto result = run();
  ASSERT_FALSE(result);
  // The check uses substrings because the message also includes a cycle number.
  EXPECT_NE(result.error().message().find("phase 0, tile 1: a receive at cycle"), std::string::npos)
      << result.error().message();
  EXPECT_NE(result.error().message().find("words from tile 15"), std::string::npos) << result.error().message();
}

TEST_F(AlteredGemm, ASendTowardsTheWrongSideIsCaught) {
  // Tile 0 sends left block (0, 0) to tile 1 alone in round 0.
  alter_first(exchange_step(0, 0).row, vorn_exchange::Opcode::Send, [](vorn_exchange::Instruction& send) {
    // Direction 3 is kept as it is. The others are mirrored, so 1 becomes 2, 2 becomes 1 and 0
    // becomes 3.
    if (send.direction == 3) return false;
    send.direction = 3 - send.direction;
    return true;
  });
  auto result = run();
  ASSERT_FALSE(result);
  // The error is raised at the receiving tile, which listens to tile 0 but is not reached by that
  // send.
  EXPECT_NE(result.error().message().find("listens to tile 0, whose send at cycle"), std::string::npos)
      << result.error().message();
  EXPECT_NE(result.error().message().find("does not reach this tile"), std::string::npos) << result.error().message();
}

TEST_F(AlteredGemm, AnUnknownKernelNamesThePlace) {
  // The name is checked when the kernel runs, and the error gives the phase and tile of that
  // command.
  compute_step(3, 7).specialization.operation = "gemm_f32_fused_rows";
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "phase 7, tile 3, kernel gemm_f32_fused_rows: unknown kernel");
}

// Every byte a kernel writes must lie inside a live allocation of its output
// tensor on its tile: a plan that under-allocates, or lets an allocation end
// before the phase that writes it, is caught at the write, with its address.
TEST_F(AlteredGemm, AWriteOutsideTheOutputsAllocationsIsCaught) {
  // The accumulator of block 0 (tile 0, tensor 12), written by every round.
  const auto accumulator = [&]() -> vorn_compiler::Allocation& {
    // The lookup is done again on each call because the push_back below may reallocate the
    // allocation vector, which would leave a reference held earlier dangling.
    for (auto& allocation : plan.schedule.allocations) {
      if (allocation.tile == 0 && allocation.address == 0x80000) return allocation;
    }
    throw std::logic_error("no accumulator on tile 0");
  };
  // The original size and lifetime are saved so that each case can restore them before the next
  // case runs.
  const std::uint32_t size = accumulator().size;
  const std::uint64_t live_until = accumulator().live_until;
  const std::uint64_t tensor = accumulator().tensor.value;
  // The range shown runs from 0x80000 to the end of the kernel's output, and the address is the
  // first written byte that no live allocation holds.
  const auto refused = [&](std::uint64_t phase, const char* kernel, std::uint32_t address) {
    return fmt::format(
        "phase {}, tile 0, kernel {}: output writes 0x{:x} (in 0x80000..0x{:x}), which no allocation of tensor {} "
        "live in phase {} holds",
        phase, kernel, address, 0x80000 + size, tensor, phase);
  };
  const struct {
    const char* name;
    std::function<void(vorn_compiler::Allocation&)> plant;
    std::string message;  // empty: the run succeeds
  } cases[] = {
      {"four bytes short", [&](vorn_compiler::Allocation& a) { a.size = size - 4; },
       refused(1, "gemm_f32_init_small_rows", 0x80000 + size - 4)},
      {"dead before the last round", [&](vorn_compiler::Allocation& a) { a.live_until = 6; },
       refused(7, "gemm_f32_accumulate_small_rows", 0x80000)},
      {"split in two that cover it", [&](vorn_compiler::Allocation& a) { a.size = 0x1000; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_compiler::Allocation& allocation = accumulator();
    // For example, in "four bytes short", the first 4-byte write past the shortened end is at
    // 0x80000 + size - 4, during the init kernel of phase 1.
    c.plant(allocation);
    if (c.message.empty()) {
      // The other part as an allocation of its own: together they hold every
      // byte.
      vorn_compiler::Allocation rest = allocation;
      // The copy starts right where the shortened allocation ends (0x80000 + 0x1000), and it keeps
      // the same tensor, tile and lifetime.
      rest.address += 0x1000;
      rest.size = size - 0x1000;
      plan.schedule.allocations.push_back(rest);
    }
    auto result = run();
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_LT(compare(result->output, exact_product(left, right)).largest_relative, 1e-5);
      // The extra allocation is removed before the restore below, so the next case sees only the
      // planner's allocations.
      plan.schedule.allocations.pop_back();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    }
    accumulator().size = size;
    accumulator().live_until = live_until;
  }
}

TEST(Machine, RefusesProgramsThatDoNotFitTheBoard) {
  auto machine = Machine::create(Topology::tarsk(), 4);
  ASSERT_TRUE(machine);
  std::vector<LoweredTileProgram> programs(3);
  // Three programs on a 4-tile board are refused: the program count must equal the tile count.
  EXPECT_EQ(machine->run(programs, {}).error().message(), "3 programs for a board of 4 tiles");
  // The tiles are numbered 0..3, so tile 4 does not exist.
  EXPECT_FALSE(machine->write(4, 0x50000, std::vector<std::uint8_t>(4)));
  // The four bytes would run two bytes past SRAM_BYTES (0xe8000, as the message shows), and the
  // message gives the whole span.
  EXPECT_EQ(machine->write(0, SRAM_BYTES - 2, std::vector<std::uint8_t>(4)).error().message(),
            "tile 0: 0xe7ffe..0xe8002 lies outside the SRAM");
  // A board of 1473 tiles, one more than the largest plans here use, cannot be created.
  EXPECT_FALSE(Machine::create(Topology::tarsk(), 1473));
}

}  // namespace
}  // namespace vorn_emulator

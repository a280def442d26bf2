"""The planners' worked examples, planned through the Python module."""
import struct

import pytest

import vorn


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


@pytest.mark.parametrize(
    "n, count, first, last, chosen",
    [
        (64, 5, 13, 64, 13),
        (128, 10, 13, 128, 13),
        (1920, 62, 12, 128, 40),
        (2048, 63, 13, 128, 45),
        (2304, 67, 12, 128, 19),
        (4096, 84, 13, 128, 90),
    ],
)
def test_row_block_tuning_of_square_problems(n, count, first, last, chosen):
    candidates = vorn.gemm_row_block_candidates(rows=n, inner_block=32, columns=n)
    assert (len(candidates), candidates[0], candidates[-1]) == (count, first, last)
    assert vorn.choose_gemm_row_block(rows=n, inner_block=32, columns=n) == chosen


def test_row_block_tuning_edges():
    assert vorn.gemm_row_block_candidates(rows=128, inner_block=32, columns=128) == [13, 15, 16, 19, 22, 26, 32, 43, 64, 128]
    assert vorn.choose_gemm_row_block(rows=65, inner_block=32, columns=65) is None
    assert vorn.gemm_row_block_candidates(rows=1024, inner_block=32, columns=1024, type="f16")[-1] == 256
    # The settings are checked before the row block is tuned: the refusal
    # names the cause, not the tuning that cannot succeed.
    with pytest.raises(vorn.CompileError, match="columns 65 is not a multiple of block") as refused:
        vorn.plan_gemm(rows=65, inner=65, columns=65)
    assert refused.value.kind == "Graph" and refused.value.field == "columns"


def test_gemm_128_cubed_in_one_wave_of_four_blocks():
    plan = vorn.plan_gemm(rows=128, inner=128, columns=128, row_block=64)
    phases = plan.schedule.phases
    assert [p.type for p in phases] == ["Exchange", "Compute"] * 5
    assert [len(phases[i].transfers) for i in (0, 2, 4, 6)] == [7, 7, 8, 8]
    assert {t.bytes for t in phases[0].transfers} == {8192}
    assert {c.specialization.operation for c in phases[1].commands} == {"gemm_f32_init_small_rows"}
    for i in (3, 5, 7):
        assert {c.specialization.operation for c in phases[i].commands} == {"gemm_f32_accumulate_small_rows"}
    evacuation = phases[8].transfers
    assert [(t.source_tile, t.destination_tile, t.bytes) for t in evacuation] == [
        (0, 1, 16384), (1, 2, 16384), (2, 3, 16384), (3, 4, 16384)]
    copies = phases[9].commands
    assert [c.tile for c in copies] == [1, 2, 3, 4]
    for command in copies:
        assert command.specialization.operation == "copy_u64"
        assert command.arguments == [2048, 341, 2]
        assert command.specialization.role == "output-wave-0-rows-0..64"
    assert sorted(b.tile for b in plan.output) == [1, 2, 3, 4]
    assert plan.arguments == {
        "rows": 128, "inner": 128, "columns": 128, "block": 64, "inner_block": 32, "row_block": 64,
        "tiles": 1472, "data_base": 0xA0000, "data_limit": 0xE8000, "type": "f32"}


def test_mlp_of_eight_layers_with_fused_boundaries():
    plan = vorn.plan_mlp(batch=512, width=2048, layers=8)
    assert plan.arguments["row_block"] == 13
    assert len(plan.schedule.phases) == 530
    assert len(plan.weights) == 8 and all(len(layer) == 32 * 32 for layer in plan.weights)
    assert len(plan.input) == len(plan.output) == 1280
    first_operations = [p.commands[0].specialization.operation for p in plan.schedule.phases
                        if p.type == "Compute" and len(p.commands) > 0]
    assert first_operations.count("gelu_c16_to_a8") == 8
    assert first_operations.count("copy_u64") == 1
    assert min(b.address for b in plan.output) == 0xCD000


def test_attention_worked_example():
    plan = vorn.plan_attention(batch=1, sequence=128, hidden=1152, heads=16, query_rows=16)
    assert (plan.head_dimension, plan.padded_head_dimension, plan.key_block_rows, plan.key_block_columns) == (
        72, 80, 64, 64)
    assert len(plan.schedule.phases) == 11
    assert [t.tile for t in plan.tasks] == list(range(128))
    task = plan.tasks[0]
    assert (task.batch, task.head, task.query_row_start, task.query_rows) == (0, 0, 0, 16)
    assert (task.query_address, task.accumulator_address, task.scores_address, task.weights_address,
            task.output_address) == (0xA0000, 0xA0A00, 0x80000, 0xA1C80, 0xA2500)
    heads = {(kv.head, kv.tile) for kv in plan.key_values if kv.head < 2}
    assert heads == {(0, 0), (0, 1), (1, 8), (1, 9)}
    assert {(kv.key_address, kv.value_address, kv.matrix_size) for kv in plan.key_values} == {
        (0xA2E00, 0xA5600, 10240)}
    peak = plan.schedule.peak_sram
    owners = {kv.tile for kv in plan.key_values}
    assert len(peak) == 128
    assert {peak[t] for t in owners} == {32256}
    assert {b for t, b in peak.items() if t not in owners} == {11776}


def test_default_encoder_compiles_into_seventeen_phases():
    schedule = vorn.compile_encoder()
    assert schedule.tile_count == 64
    kinds = [p.type for p in schedule.phases]
    assert (kinds.count("Compute"), kinds.count("Exchange")) == (15, 2)
    allocations = schedule.allocations
    assert sum(a.kind == "Home" for a in allocations) == 360
    staging = [a for a in allocations if a.kind == "ExchangeStaging"]
    assert len(staging) == 28 and {a.address for a in staging} == {0x50000}
    assert all(a.staging_phase is not None for a in staging)
    largest = max(schedule.peak_sram.values())
    assert largest == 0xA400
    assert sorted(t for t, b in schedule.peak_sram.items() if b == largest) == list(range(8))
    assert len(schedule.layouts) == 22


def test_encoder_reference_matches_vornc_figures():
    output = vorn.encoder_reference(sequence=2, hidden=4, heads=2, feed_forward=8)
    expected = [-5.0201983, -2.0179076, -0.39456636, 4.077166, -4.7701983, -1.7679076, -0.14456636, 4.327166]
    assert output == [f32(x) for x in expected]
    default_input = [(i - 9) / 16 for i in range(8)]
    assert vorn.encoder_reference(sequence=2, hidden=4, heads=2, feed_forward=8, input=default_input) == output


def test_lowering_through_the_plan_and_the_schedule():
    plan = vorn.plan_gemm(rows=64, inner=64, columns=64, tiles=16)
    exchanges = plan.lower_exchanges()
    assert [e.phase for e in exchanges] == [i for i, p in enumerate(plan.schedule.phases) if p.type == "Exchange"]
    epoch = exchanges[0].epochs[0]
    assert all(len(row) == 9 for g in epoch.groups for row in [g.sender, *g.receivers])
    idle = [0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0]
    for tile in range(16):
        assert epoch.row_for(tile) == epoch.tile_rows.get(tile, idle)
    assert len(epoch.tile_rows) < 16  # some tile is idle and gets the idle row
    programs = plan.schedule.lower_tile_programs()
    assert [p.tile for p in programs] == list(range(16))
    steps = programs[0].steps
    assert {s.type for s in steps} <= {"Exchange", "Compute", "IdleCompute"}
    compute = [s for s in steps if s.type == "Compute"]
    assert compute and all(s.command.op == s.op for s in compute)

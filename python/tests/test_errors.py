"""Errors: the library's as vorn.CompileError with vornc's debug form, bad
arguments as ValueError with the argument's name."""
import subprocess

import pytest

import vorn


def vornc_error(vornc, arguments):
    run = subprocess.run([vornc, *arguments], capture_output=True, text=True)
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith("vornc: error: ")
    return run.stderr[len("vornc: error: "):].rstrip("\n")


# A transfer of 4149 words, one more than the fabric carries at once.
LONG_TRANSFER = (
    '{"layouts":[],"phases":[{"type":"Exchange","transfers":[{"source_tile":0,"destination_tile":1,"tensor":0,'
    '"bytes":16596}]}],"allocations":[{"tensor":0,"tile":0,"address":401408,"size":16596,"live_from":0,'
    '"live_until":1,"kind":{"type":"Home"}},{"tensor":0,"tile":1,"address":327680,"size":16596,"live_from":0,'
    '"live_until":1,"kind":{"type":"ExchangeStaging","phase":0}}],"tile_count":16,"peak_sram":[]}')


@pytest.fixture
def long_transfer(tmp_path):
    path = tmp_path / "long.json"
    path.write_text(LONG_TRANSFER)
    return path


@pytest.mark.parametrize(
    "call, command, kind, detail",
    [
        (lambda: vorn.plan_attention(batch=1, sequence=128, hidden=16, heads=16),
         ["attention", "--batch", "1", "--sequence", "128", "--hidden", "16", "--heads", "16"],
         "Graph", "FP16 attention finalization requires an even head dimension"),
    ],
)
def test_library_errors_carry_the_debug_form_vornc_prints(vornc, call, command, kind, detail):
    with pytest.raises(vorn.CompileError) as raised:
        call()
    assert str(raised.value) == vornc_error(vornc, command)
    assert isinstance(raised.value, ValueError)
    assert (raised.value.kind, raised.value.detail) == (kind, detail)


def test_a_transfer_longer_than_one_row_is_refused_where_the_schedule_is_read(vornc, long_transfer):
    rule = "phases[0].transfers[0].bytes: 16596 bytes are not 1 to 4148 whole 32-bit words (16592 bytes), " \
           "what one transfer moves"
    with pytest.raises(ValueError) as raised:
        vorn.Schedule.from_json(LONG_TRANSFER)
    assert str(raised.value) == rule
    lowered = subprocess.run([vornc, "lower", str(long_transfer)], capture_output=True, text=True)
    assert (lowered.returncode, lowered.stderr) == (2, f"vornc: error: {long_transfer}: {rule}\n")
    verified = subprocess.run([vornc, "verify", str(long_transfer)], capture_output=True, text=True)
    assert verified.returncode == 1
    assert verified.stdout.splitlines()[-2:] == [
        "structure: " + rule, "NOT proven: 1 violations in 0 exchange phases, 0 groups, 0 receive blocks, 0 words"]


@pytest.mark.parametrize(
    "call, command, field, detail, shown",
    [
        (lambda: vorn.compile_encoder(hidden=64, heads=3), ["encoder", "--hidden", "64", "--heads", "3"],
         "hidden", "hidden 64 is not a multiple of heads 3", "--hidden 64 is not a multiple of heads 3"),
        (lambda: vorn.compile_encoder(tiles=0), ["encoder", "--tiles", "0"],
         "tile_count", "tile_count must be at least 1", "--tiles must be at least 1"),
    ],
)
def test_field_errors_name_the_field(vornc, call, command, field, detail, shown):
    # The library names the field as its record spells it; vornc shows the flag.
    with pytest.raises(vorn.CompileError) as raised:
        call()
    assert (raised.value.kind, raised.value.detail, raised.value.field) == ("Graph", detail, field)
    assert vornc_error(vornc, command) == shown


def test_encoder_reference_errors():
    with pytest.raises(vorn.CompileError, match=r'^Graph\("encoder input size mismatch"\)$'):
        vorn.encoder_reference(input=[1.0, 2.0])
    with pytest.raises(ValueError, match=r"^input\[1\]: 1e\+39 is not a finite 32-bit float$"):
        vorn.encoder_reference(sequence=1, hidden=2, input=[0.0, 1e39])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vorn.plan_gemm(rows=70000, inner=64, columns=64), "rows: 70000 does not fit 16 bits (at most 65535)"),
        (lambda: vorn.plan_gemm(rows=64, inner=64, columns=64, data_base=1 << 32),
         "data_base: 4294967296 does not fit 32 bits (at most 4294967295)"),
        (lambda: vorn.plan_attention(batch=-1, sequence=1, hidden=1, heads=1), "batch: -1 is negative"),
        (lambda: vorn.plan_gemm(rows=64, inner=64, columns=64, type="f64"), "type: 'f64' is not f32 or f16"),
        (lambda: vorn.plan_mlp(batch=64, width=64, layers=1, row_block="fast"),
         "row_block: 'fast' is neither a number nor 'auto'"),
        (lambda: vorn.compile_encoder(arenas=[(0x58000, 1 << 40)]),
         "arenas: 1099511627776 does not fit 32 bits (at most 4294967295)"),
        (lambda: vorn.Schedule.from_json('{"layouts":[]}'), None),
        (lambda: vorn.Schedule.from_json("not json"), None),
        (lambda: vorn.ExchangePhaseList.from_json('[{"phase":0}]'), None),
        (lambda: vorn.verify(vorn.compile_encoder(), recorded_violations=-1), "recorded_violations: -1 is negative"),
    ],
)
def test_bad_arguments_raise_value_error_naming_them(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert not isinstance(raised.value, vorn.CompileError)
    if message is not None:
        assert str(raised.value) == message


def test_wrong_variant_fields_raise_attribute_error():
    plan = vorn.plan_gemm(rows=64, inner=64, columns=64, tiles=16)
    exchange, compute = plan.schedule.phases[0], plan.schedule.phases[1]
    assert (exchange.type, compute.type) == ("Exchange", "Compute")
    assert not hasattr(exchange, "commands") and not hasattr(compute, "transfers")
    with pytest.raises(IndexError):
        plan.schedule.phases[len(plan.schedule.phases)]

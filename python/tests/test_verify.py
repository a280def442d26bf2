"""vorn.verify gives the verdict, the counts and the report vornc gives."""
import json
import subprocess

import pytest

import vorn

# (Python call, vornc arguments) that plan the same workload.
WORKLOADS = [
    (lambda: vorn.plan_gemm(rows=64, inner=64, columns=64, tiles=16),
     ["gemm", "--rows", "64", "--inner", "64", "--columns", "64", "--tiles", "16"]),
    (lambda: vorn.plan_mlp(batch=24, width=128, layers=2, row_block=12, tiles=8),
     ["mlp", "--batch", "24", "--width", "128", "--layers", "2", "--row-block", "12", "--tiles", "8"]),
    (lambda: vorn.plan_attention(batch=1, sequence=64, hidden=64, heads=2, query_rows=16, key_rows=32),
     ["attention", "--batch", "1", "--sequence", "64", "--hidden", "64", "--heads", "2", "--query-rows", "16",
      "--key-rows", "32"]),
    (lambda: vorn.compile_encoder(), ["encoder"]),
]


@pytest.mark.parametrize("call, arguments", WORKLOADS, ids=[w[1][0] for w in WORKLOADS])
def test_planned_exchanges_are_proven_as_vornc_reports(vornc, tmp_path, call, arguments):
    planned = call()
    result = vorn.verify(planned)
    assert result.proven
    assert result.violation_count == 0 and len(result.violations) == 0
    assert result.phases == sum(p.type == "Exchange" for p in (planned if isinstance(planned, vorn.Schedule)
                                                                 else planned.schedule).phases)
    assert result.groups > 0 and result.receive_blocks > 0 and result.words > 0
    # vornc reports the verification beside a JSON document on standard error.
    run = subprocess.run([vornc, *arguments, "--emit", "schedule", "-o", tmp_path / "schedule.json", "--verify"],
                         capture_output=True, text=True, check=True)
    assert result.text == run.stderr
    assert str(result) == run.stderr.rstrip("\n")
    # Verifying a plan verifies its schedule, lowered or given lowered.
    if not isinstance(planned, vorn.Schedule):
        assert vorn.verify(planned.schedule).text == result.text
    assert vorn.verify(planned, exchanges=planned.lower_exchanges()).text == result.text


def test_encoder_counts():
    result = vorn.verify(vorn.compile_encoder())
    assert (result.phases, result.groups, result.receive_blocks, result.words) == (2, 12, 28, 260)
    assert repr(result) == ("<vorn.ExchangeVerification proven: 2 exchange phases, 12 groups, 28 receive blocks, "
                            "260 words, 0 violations>")


@pytest.fixture
def broken_encoder(tmp_path):
    """The default encoder's schedule, and its lowered exchanges with tile 5's
    stream in the first exchange phase robbed of its return word; both also
    written where vornc can read them."""
    schedule = vorn.compile_encoder()
    phases = json.loads(schedule.lower_exchanges().to_json())
    rows = dict((tile, words) for tile, words in phases[0]["epochs"][0]["tile_rows"])
    rows[5].pop()
    phases[0]["epochs"][0]["tile_rows"] = [[tile, words] for tile, words in rows.items()]
    text = json.dumps(phases)
    schedule.to_json(file=tmp_path / "schedule.json")
    (tmp_path / "broken.json").write_text(text)
    return schedule, vorn.ExchangePhaseList.from_json(text)


def test_a_broken_stream_is_not_proven(vornc, tmp_path, broken_encoder):
    schedule, exchanges = broken_encoder
    result = vorn.verify(schedule, exchanges=exchanges)
    assert not result.proven
    assert result.violation_count == len(result.violations) == 1
    violation = result.violations[0]
    assert (violation.kind, violation.phase, violation.epoch, violation.tiles, violation.cycle) == (
        "streams", 7, 0, [5], 432)
    assert violation.message == "tile 5 word 5: the stream does not end with the return word"
    assert str(violation) == ("phase 7 epoch 0 streams: tiles 5 cycle 432: tile 5 word 5: the stream does not end "
                              "with the return word")
    assert repr(violation).startswith("Violation { kind: Streams, phase: 7, epoch: 0, tiles: [5], cycle: Some(432)")
    assert repr(result).startswith("<vorn.ExchangeVerification NOT proven:")

    run = subprocess.run([vornc, "verify", tmp_path / "schedule.json", "--exchanges", tmp_path / "broken.json"],
                         capture_output=True, text=True)
    assert run.returncode == 1
    assert result.text == run.stdout

    # Unrecorded violations are still counted, and the report says so.
    unrecorded = vorn.verify(schedule, exchanges=exchanges, recorded_violations=0)
    assert (unrecorded.proven, unrecorded.violation_count, len(unrecorded.violations)) == (False, 1, 0)
    assert unrecorded.text.startswith("... and 1 more violations\nNOT proven: 1 violations in ")


def test_exchanges_read_back_from_json_are_the_same():
    exchanges = vorn.compile_encoder().lower_exchanges()
    text = exchanges.to_json()
    assert vorn.ExchangePhaseList.from_json(text).to_json() == text


def test_verify_takes_only_schedules_and_plans():
    with pytest.raises(TypeError):
        vorn.verify("schedule.json")

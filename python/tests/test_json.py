"""JSON from the module is byte for byte what vornc writes, and reads back."""
import json
import subprocess

import pytest

import vorn

# (Python call, vornc arguments) that plan the same workload.
WORKLOADS = [
    (lambda: vorn.plan_gemm(rows=64, inner=64, columns=64, tiles=16),
     ["gemm", "--rows", "64", "--inner", "64", "--columns", "64", "--tiles", "16"]),
    (lambda: vorn.plan_gemm(rows=96, inner=64, columns=128, row_block=24, type="f16", data_base=0xB0000),
     ["gemm", "--rows", "96", "--inner", "64", "--columns", "128", "--row-block", "24", "--type", "f16",
      "--data-base", "0xb0000"]),
    (lambda: vorn.plan_mlp(batch=128, width=256, layers=2),
     ["mlp", "--batch", "128", "--width", "256", "--layers", "2"]),
    (lambda: vorn.plan_attention(batch=1, sequence=128, hidden=128, heads=2, tiles=64),
     ["attention", "--batch", "1", "--sequence", "128", "--hidden", "128", "--heads", "2", "--tiles", "64"]),
    (lambda: vorn.compile_encoder(sequence=16, arenas=[(0x58000, 0x80000)]),
     ["encoder", "--sequence", "16", "--arena", "0x58000:0x80000"]),
]


def vornc_json(vornc, arguments, emit):
    run = subprocess.run([vornc, *arguments, "--emit", emit], capture_output=True, text=True, check=True)
    assert run.stdout.endswith("\n")
    return run.stdout[:-1]


@pytest.mark.parametrize("call, arguments", WORKLOADS, ids=[" ".join(w[1][:1] + w[1][1:3]) for w in WORKLOADS])
def test_every_emitted_document_equals_vornc(vornc, tmp_path, call, arguments):
    planned = call()
    schedule = planned if isinstance(planned, vorn.Schedule) else planned.schedule
    documents = {
        "schedule": schedule.to_json(),
        "exchanges": planned.lower_exchanges().to_json(),
        "programs": planned.lower_tile_programs().to_json(),
    }
    if not isinstance(planned, vorn.Schedule):
        documents["plan"] = planned.to_json()
    for emit, text in documents.items():
        assert text == vornc_json(vornc, arguments, emit), emit

    # Read back, the schedule writes the same bytes; written to a file, too.
    assert vorn.Schedule.from_json(documents["schedule"]).to_json() == documents["schedule"]
    path = tmp_path / "schedule.json"
    assert schedule.to_json(file=path) is None
    assert path.read_text() == documents["schedule"]


def test_writing_into_a_missing_folder_raises_os_error(tmp_path):
    schedule = vorn.compile_encoder()
    with pytest.raises(OSError):
        schedule.to_json(file=tmp_path / "missing" / "schedule.json")
    assert not (tmp_path / "missing").exists()


def test_a_schedule_that_cannot_run_is_refused_naming_the_field_and_the_rule():
    document = json.loads(vorn.compile_encoder().to_json())
    first = next(p for p, phase in enumerate(document["phases"]) if phase["type"] == "Compute" and phase["commands"])
    document["phases"][first]["commands"][0]["tile"] = 1000
    with pytest.raises(ValueError, match=rf"^phases\[{first}\]\.commands\[0\]\.tile: tile 1000 is not below the tile "
                                         r"count 64$"):
        vorn.Schedule.from_json(json.dumps(document))
    document = json.loads(vorn.compile_encoder().to_json())
    document["tile_count"] = 0
    with pytest.raises(ValueError, match=r"^tile_count: must be at least 1, got 0$"):
        vorn.Schedule.from_json(json.dumps(document))

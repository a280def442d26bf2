"""Models from PyTorch: encoder stacks exported with torch, imported from
ONNX, run on the emulated board and matched against torch's own output
(vornc import / vornc run MODEL.onnx, and vorn.import_onnx)."""
import json
import os
import pathlib
import re
import subprocess

import pytest

import vorn

np = pytest.importorskip("numpy")

EXPORTER = pathlib.Path(__file__).resolve().parents[2] / "vorn-onnx" / "tests" / "torch_exports.py"
# float32 sums in another order than torch's: the largest absolute
# difference, over the output's largest magnitude.
TOLERANCE = 1e-5


def torch_python():
    """/usr/bin/python3 with torch and onnx, or None."""
    python = "/usr/bin/python3"
    if not os.path.exists(python):
        return None
    probe = subprocess.run([python, "-c", "import torch, onnx"], capture_output=True, env=clean_environment())
    return python if probe.returncode == 0 else None


def clean_environment():
    # torch is imported in a process of its own, without the sanitizer
    # runtime the ASan build preloads into this one.
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    python = torch_python()
    if python is None:
        pytest.skip("needs /usr/bin/python3 with torch and onnx (python3-torch, python3-onnx)")
    folder = tmp_path_factory.mktemp("torch")
    subprocess.run([python, str(EXPORTER), "--work", str(folder), "--write-cases", str(folder)], check=True,
                   env=clean_environment(), capture_output=True)
    with open(folder / "cases.json") as manifest:
        return json.load(manifest)


def case_ids():
    # The cases are known only after the export; index them.
    return [f"case{i}" for i in range(12)]


def read_floats(path):
    with open(path) as f:
        return np.array(json.load(f), dtype=np.float32)


def error_ratio(output, expected):
    return float(np.max(np.abs(output - expected))) / float(np.max(np.abs(expected)))


# The planner's projections take hidden and feed-forward widths in multiples
# of 64: the importer reads cases 2 (d_model 96) and 4 (feed-forward 160), the
# planner refuses them by name.
PLANNER_REFUSES = {2: "hidden 96 is not a positive multiple of 64",
                   4: "feed_forward 160 is not a positive multiple of 64"}


@pytest.mark.parametrize("index", range(12), ids=case_ids())
def test_vornc_run_matches_torch(exported, vornc, index):
    case = exported["cases"][index]
    arguments = [str(vornc), "run", case["model"], "--input", case["input"]]
    if case["sequence"] is not None:
        arguments += ["--sequence", str(case["sequence"])]
    run = subprocess.run(arguments + ["--expected", case["expected"]], capture_output=True, text=True)
    if index in PLANNER_REFUSES:
        # The model's widths are not flags of vornc run: the message names the model.
        assert run.returncode == 1, run.stderr
        assert run.stderr.startswith(f"vornc: error: cannot plan {case['model']}: {PLANNER_REFUSES[index]}"), run.stderr
        return
    assert run.returncode == 0, case["name"] + "\n" + run.stdout + run.stderr
    ratio = float(re.search(r"largest abs error / largest magnitude\s+(\S+)", run.stdout).group(1))
    assert ratio <= TOLERANCE, case["name"] + "\n" + run.stdout

    # Without --expected the output itself, as JSON.
    printed = subprocess.run(arguments, capture_output=True, text=True)
    assert printed.returncode == 0, printed.stderr
    output = np.array(json.loads(printed.stdout)["output"], dtype=np.float32)
    assert error_ratio(output, read_floats(case["expected"])) <= TOLERANCE


@pytest.mark.parametrize("index", [0, 1, 3, 5, 8], ids=lambda i: f"case{i}")
def test_import_onnx_runs_like_torch_and_like_the_reference(exported, index):
    case = exported["cases"][index]
    plan, weights = vorn.import_onnx(case["model"], sequence=case["sequence"])
    config = plan.config
    assert (config.layers, config.hidden, config.heads, config.feed_forward) == (
        case["layers"], case["hidden"], case["heads"], case["feed_forward"])
    assert len(weights) == case["layers"]
    rows = config.sequence
    inputs = read_floats(case["input"]).reshape(rows, config.hidden)
    expected = read_floats(case["expected"]).reshape(rows, config.hidden)
    output = vorn.run_transformer(plan, inputs, weights)
    assert output.shape == (rows, config.hidden) and output.dtype == np.float32
    assert error_ratio(output, expected) <= TOLERANCE, case["name"]
    # And bit for bit the float reference of the same stack.
    reference = vorn.transformer_reference(plan.config, inputs, weights)
    assert np.array_equal(output.view(np.uint32), reference.view(np.uint32))


def test_import_onnx_streams_weights(exported):
    case = exported["cases"][5]  # four layers
    resident, weights = vorn.import_onnx(case["model"])
    streamed, _ = vorn.import_onnx(case["model"], stream_weights=True, tiles=64)
    assert streamed.config.stream_weights and streamed.config.tiles == 64
    inputs = read_floats(case["input"]).reshape(resident.config.sequence, resident.config.hidden)
    assert np.array_equal(vorn.run_transformer(streamed, inputs, weights),
                          vorn.run_transformer(resident, inputs, weights))


def test_vornc_import_plans_lowers_and_verifies(exported, vornc, tmp_path):
    case = exported["cases"][3]
    summary = subprocess.run([str(vornc), "import", case["model"], "--verify"], capture_output=True, text=True)
    assert summary.returncode == 0, summary.stderr
    assert "layers 2" in summary.stdout and "0 violations" in summary.stdout, summary.stdout
    page = tmp_path / "board.html"
    view = subprocess.run([str(vornc), "view", "import", case["model"], "-o", str(page)],
                          capture_output=True, text=True)
    assert view.returncode == 0, view.stderr
    assert page.read_text().startswith("<!DOCTYPE html>")
    programs = subprocess.run([str(vornc), "import", case["model"], "--emit", "programs", "--tiles", "64"],
                              capture_output=True, text=True)
    assert programs.returncode == 0, programs.stderr
    assert len(json.loads(programs.stdout)) == 64


def test_an_unsupported_model_is_refused_with_every_node(exported, vornc, tmp_path):
    model = exported["unsupported"]  # tanh in both layers
    for command in (["import", model], ["run", model, "--input", exported["cases"][0]["input"]]):
        run = subprocess.run([str(vornc), *command], capture_output=True, text=True)
        assert run.returncode == 2 and run.stdout == ""
        lines = run.stderr.splitlines()
        assert lines[0].startswith("vornc: error: ") and "2 nodes not understood" in lines[0], run.stderr
        assert len(lines) == 3 and all("(Tanh)" in line for line in lines[1:]), run.stderr
    with pytest.raises(vorn.ModelImportError) as refused:
        vorn.import_onnx(model)
    assert refused.value.kind == "unsupported"
    assert [node["op_type"] for node in refused.value.nodes] == ["Tanh", "Tanh"]
    assert isinstance(refused.value, ValueError)

    broken = tmp_path / "notes.onnx"
    broken.write_text("not a model\n")
    run = subprocess.run([str(vornc), "import", str(broken)], capture_output=True, text=True)
    assert run.returncode == 2 and "notes.onnx: not an ONNX model" in run.stderr
    with pytest.raises(vorn.ModelImportError, match="not an ONNX model") as refused:
        vorn.import_onnx(str(broken))
    assert refused.value.kind == "not-onnx" and refused.value.file == str(broken)


def test_run_refuses_inputs_that_do_not_fit(exported, vornc, tmp_path):
    case = exported["cases"][0]
    short = tmp_path / "short.json"
    short.write_text("[1, 2, 3]")
    bad = tmp_path / "bad.json"
    bad.write_text("[1, 2,")
    for path, message in ((short, "holds 3 values, the model takes 7 x 64 = 448"), (bad, "malformed JSON")):
        run = subprocess.run([str(vornc), "run", case["model"], "--input", str(path)], capture_output=True, text=True)
        assert run.returncode == 2 and message in run.stderr, run.stderr
    plan, weights = vorn.import_onnx(case["model"])
    with pytest.raises(ValueError, match="input"):
        vorn.run_transformer(plan, np.zeros((3, 64), np.float32), weights)


def test_an_output_that_is_not_finite_is_never_within_tolerance(exported, vornc, tmp_path):
    # Inputs near float32's largest value overflow the layer's sums; the
    # output holds NaN, which no comparison may pass and JSON cannot hold.
    case = exported["cases"][0]
    huge = tmp_path / "huge.json"
    huge.write_text(json.dumps([3e38] * (7 * 64)))
    compared = subprocess.run([str(vornc), "run", case["model"], "--input", str(huge), "--expected", case["expected"]],
                              capture_output=True, text=True)
    assert compared.returncode == 1 and "BEYOND TOLERANCE" in compared.stdout, compared.stdout + compared.stderr
    assert re.search(r"largest abs error\s+inf", compared.stdout), compared.stdout
    written = subprocess.run([str(vornc), "run", case["model"], "--input", str(huge)], capture_output=True, text=True)
    assert written.returncode == 1 and "which JSON cannot hold" in written.stderr, written.stderr

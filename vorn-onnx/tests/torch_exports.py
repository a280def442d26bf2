#!/usr/bin/python3
"""Exports torch encoder stacks to ONNX, imports each with the vorn importer
(through the vorn_onnx_compare driver), runs the transformer reference on the
same input and compares it with torch's eval output: the largest absolute
difference must stay within 1e-5 of the output's largest magnitude. Stacks
torch exports with ops the importer does not read, and damaged files, must be
refused with the errors a user can act on.

Run by ctest with /usr/bin/python3 (python3-torch, python3-onnx):
  torch_exports.py --compare PATH/vorn_onnx_compare --work DIR [--keep]
The Python suite has it export the same stacks for its emulator runs:
  torch_exports.py --work DIR --write-cases DIR
"""
import argparse
import io
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import onnx
import torch

TOLERANCE = 1e-5


def encoder(layers, d_model, nhead, ff, activation, norm_first, batch_first, seed):
    """A stack with every parameter drawn from a seeded generator: norms and
    biases too (their defaults, ones and zeros, would hide a swapped or lost
    vector), and each layer its own (TransformerEncoder copies one layer)."""
    torch.manual_seed(seed)
    layer = torch.nn.TransformerEncoderLayer(d_model, nhead, ff, dropout=0.0, activation=activation,
                                             batch_first=batch_first, norm_first=norm_first)
    stack = torch.nn.TransformerEncoder(layer, layers, enable_nested_tensor=False)
    generator = torch.Generator().manual_seed(seed + 1)
    with torch.no_grad():
        for name, parameter in stack.named_parameters():
            shape = parameter.shape
            if "norm" in name and name.endswith("weight"):
                value = 1.0 + 0.1 * torch.randn(shape, generator=generator)
            elif name.endswith("bias"):
                value = 0.1 * torch.randn(shape, generator=generator)
            else:
                value = torch.randn(shape, generator=generator) / (shape[-1] ** 0.5)
            parameter.copy_(value)
    return stack.eval()


def export(stack, example, opset, path, dynamic_sequence=False, constant_folding=True, batch_first=False):
    # Export with gradients enabled: under torch.no_grad() torch 1.13 traces
    # the encoder's fast path (aten::_transformer_encoder_layer_fwd), which
    # has no ONNX export.
    kwargs = {}
    if dynamic_sequence:
        kwargs["dynamic_axes"] = {"x": {1 if batch_first else 0: "sequence"}}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(stack, example, path, opset_version=opset, input_names=["x"], output_names=["y"],
                          do_constant_folding=constant_folding, **kwargs)


def run_compare(compare, model, *arguments):
    return subprocess.run([compare, model, *arguments], capture_output=True, text=True)


# layers, d_model, nhead, ff, activation, norm_first, batch_first, opset, sequence, extras
CASES = [
    (1, 64, 2, 128, "relu", False, False, 13, 7, {}),
    (1, 64, 4, 256, "gelu", True, True, 17, 5, {}),
    (2, 96, 3, 192, "gelu", False, True, 14, 9, {}),
    (2, 128, 8, 256, "relu", True, False, 17, 6, {}),
    (4, 64, 2, 160, "relu", True, True, 13, 8, {}),
    (4, 128, 4, 512, "gelu", False, False, 17, 5, {}),
    (1, 256, 8, 1024, "gelu", True, False, 14, 4, {}),
    (2, 256, 4, 512, "relu", False, True, 13, 3, {}),
    (1, 64, 4, 128, "gelu", False, True, 14, 6, {"dynamic_sequence": True}),
    (2, 64, 2, 128, "relu", True, False, 13, 5, {"dynamic_sequence": True}),
    (1, 64, 2, 128, "gelu", True, True, 17, 7, {"constant_folding": False}),
    (1, 64, 8, 64, "relu", False, False, 17, 1, {}),
]


def torch_cases(compare, work):
    worst = 0.0
    failures = 0
    for index, (layers, d_model, nhead, ff, activation, norm_first, batch_first, opset, sequence,
                extras) in enumerate(CASES):
        name = (f"layers {layers} d_model {d_model} nhead {nhead} ff {ff} {activation} "
                f"norm_first {norm_first} batch_first {batch_first} opset {opset} sequence {sequence}"
                + "".join(f" {key}" for key in extras))
        stack = encoder(layers, d_model, nhead, ff, activation, norm_first, batch_first, seed=100 + index)
        generator = torch.Generator().manual_seed(200 + index)
        shape = (1, sequence, d_model) if batch_first else (sequence, 1, d_model)
        example = torch.randn(shape, generator=generator)
        model = os.path.join(work, f"case{index}.onnx")
        export_sequence = example
        if extras.get("dynamic_sequence"):
            # Exported at another length: the importer must take the caller's.
            other = (1, sequence + 3, d_model) if batch_first else (sequence + 3, 1, d_model)
            export_sequence = torch.randn(other, generator=generator)
        export(stack, export_sequence, opset, model, extras.get("dynamic_sequence", False),
               extras.get("constant_folding", True), batch_first)
        with torch.no_grad():
            expected = stack(example).numpy().astype(np.float32)
        input_path = os.path.join(work, f"case{index}.input")
        expected_path = os.path.join(work, f"case{index}.expected")
        example.numpy().astype("<f4").tofile(input_path)
        expected.astype("<f4").tofile(expected_path)
        arguments = ["--input", input_path, "--expected", expected_path]
        if extras.get("dynamic_sequence"):
            arguments += ["--sequence", str(sequence)]
        result = run_compare(compare, model, *arguments)
        match = re.search(r"ratio (\S+)", result.stdout)
        configuration = result.stdout.splitlines()[0] if result.stdout else ""
        if result.returncode != 0 or not match:
            print(f"FAIL {name}: exit {result.returncode}\n{result.stdout}{result.stderr}")
            failures += 1
            continue
        ratio = float(match.group(1))
        expected_config = (f"layers {layers} sequence {sequence} hidden {d_model} heads {nhead} feed_forward {ff} "
                           f"activation {'Relu' if activation == 'relu' else 'GeluErf'} "
                           f"norm_first {str(norm_first).lower()} projection_bias true norm_affine true "
                           f"norm_epsilon 1e-05 batch_first {str(batch_first and sequence > 1).lower()} "
                           f"opset {opset}")
        if configuration != expected_config:
            print(f"FAIL {name}: imported\n  {configuration}\nexpected\n  {expected_config}")
            failures += 1
            continue
        worst = max(worst, ratio)
        verdict = "ok" if ratio <= TOLERANCE else "FAIL"
        failures += verdict == "FAIL"
        print(f"{verdict} {name}: max abs error / max magnitude = {ratio:.3g}")
    print(f"worst ratio over {len(CASES)} torch stacks: {worst:.3g} (tolerance {TOLERANCE:g})")
    return failures


def refusals(compare, work):
    """Models the importer must refuse, with the error it must give."""
    failures = 0

    def expect(name, model, pattern, arguments=(), lines=None):
        nonlocal failures
        result = run_compare(compare, model, *arguments)
        error = result.stderr.strip()
        ok = result.returncode == 2 and re.search(pattern, error, re.S) is not None
        if ok and lines is not None:
            ok = len(error.splitlines()) == lines
        print(f"{'ok' if ok else 'FAIL'} refuses {name}: {error.splitlines()[0] if error else '(no error)'}")
        if not ok:
            print(f"  exit {result.returncode}, expected /{pattern}/ in:\n{error}")
            failures += 1
        return error

    # An activation the patterns do not know, in both layers: both listed.
    tanh_model = os.path.join(work, "tanh.onnx")
    export(encoder(2, 64, 2, 128, torch.tanh, False, False, seed=7), torch.randn(5, 1, 64), 14, tanh_model)
    error = expect("an unknown activation in every layer", tanh_model,
                   r"2 nodes not understood.*\(Tanh\).*expected.*activation.*\(Tanh\)", lines=3)
    print("\n".join("    " + line for line in error.splitlines()))

    # An op inside the attention: a model that gates the scores.
    class Gated(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.stack = encoder(1, 64, 2, 128, "relu", True, False, seed=8)

        def forward(self, x):
            return torch.sigmoid(self.stack(x)) * x

    gated_model = os.path.join(work, "gated.onnx")
    export(Gated().eval(), torch.randn(5, 1, 64), 14, gated_model)
    expect("an op after the stack", gated_model, r"not understood.*\(Sigmoid\)")

    # A final norm (TransformerEncoder(norm=...)).
    torch.manual_seed(9)
    final = torch.nn.TransformerEncoder(torch.nn.TransformerEncoderLayer(64, 2, 128, dropout=0.0), 1,
                                        norm=torch.nn.LayerNorm(64), enable_nested_tensor=False).eval()
    final_model = os.path.join(work, "final_norm.onnx")
    export(final, torch.randn(5, 1, 64), 14, final_model)
    expect("a final layer norm", final_model, r"a layer norm after the last layer .* is not supported")

    # Batch 2.
    batch_model = os.path.join(work, "batch2.onnx")
    export(encoder(1, 64, 2, 128, "relu", False, False, seed=10), torch.randn(5, 2, 64), 14, batch_model)
    expect("batch 2", batch_model, r"batch 1 only", lines=1)

    # A symbolic sequence without a length.
    dynamic_model = os.path.join(work, "dynamic.onnx")
    export(encoder(1, 64, 2, 128, "relu", False, False, seed=11), torch.randn(5, 1, 64), 14, dynamic_model,
           dynamic_sequence=True)
    expect("a symbolic sequence without --sequence", dynamic_model, r"sequence is symbolic, give the sequence length",
           lines=1)

    # Opset 12.
    opset_model = os.path.join(work, "opset12.onnx")
    export(encoder(1, 64, 2, 128, "relu", False, False, seed=12), torch.randn(5, 1, 64), 12, opset_model)
    expect("opset 12", opset_model, r"opset 12 is below 13", lines=1)

    # Damaged files.
    with open(tanh_model, "rb") as source:
        data = source.read()
    truncated = os.path.join(work, "truncated.onnx")
    with open(truncated, "wb") as out:
        out.write(data[: len(data) // 2])
    expect("a truncated file", truncated, r"^.*truncated\.onnx: truncated: field 7 \(graph\)", lines=1)
    text = os.path.join(work, "notes.onnx")
    with open(text, "w") as out:
        out.write("these are not the weights you are looking for\n")
    expect("a text file", text, r"notes\.onnx: not an ONNX model", lines=1)
    empty = os.path.join(work, "empty.onnx")
    open(empty, "wb").close()
    expect("an empty file", empty, r"empty\.onnx: not an ONNX model: the file is empty", lines=1)
    expect("a missing file", os.path.join(work, "missing.onnx"), r"missing\.onnx: cannot read: No such file",
           lines=1)
    return failures


def write_cases(folder):
    """Exports every stack of CASES, and the unsupported-activation stack, to
    `folder` for the Python suite (which runs them on the emulator without
    importing torch itself): caseN.onnx, caseN.input.json and
    caseN.expected.json (flat row-major lists of float32 values, written with
    repr so that they read back bit for bit), and cases.json describing each."""
    import json
    os.makedirs(folder, exist_ok=True)
    manifest = []
    for index, (layers, d_model, nhead, ff, activation, norm_first, batch_first, opset, sequence,
                extras) in enumerate(CASES):
        stack = encoder(layers, d_model, nhead, ff, activation, norm_first, batch_first, seed=100 + index)
        generator = torch.Generator().manual_seed(200 + index)
        shape = (1, sequence, d_model) if batch_first else (sequence, 1, d_model)
        example = torch.randn(shape, generator=generator)
        export_sequence = example
        if extras.get("dynamic_sequence"):
            other = (1, sequence + 3, d_model) if batch_first else (sequence + 3, 1, d_model)
            export_sequence = torch.randn(other, generator=generator)
        model = os.path.join(folder, f"case{index}.onnx")
        export(stack, export_sequence, opset, model, extras.get("dynamic_sequence", False),
               extras.get("constant_folding", True), batch_first)
        with torch.no_grad():
            expected = stack(example).numpy().astype(np.float32)
        for suffix, values in (("input", example.numpy().astype(np.float32)), ("expected", expected)):
            with open(os.path.join(folder, f"case{index}.{suffix}.json"), "w") as out:
                out.write("[" + ",".join(repr(float(v)) for v in values.reshape(-1)) + "]")
        manifest.append({
            "name": (f"case{index}-layers{layers}-d{d_model}-h{nhead}-ff{ff}-{activation}-"
                     f"{'pre' if norm_first else 'post'}norm-{'batchfirst-' if batch_first else ''}opset{opset}"
                     + "".join(f"-{key}" for key in extras)),
            "model": model, "input": os.path.join(folder, f"case{index}.input.json"),
            "expected": os.path.join(folder, f"case{index}.expected.json"),
            "sequence": sequence if extras.get("dynamic_sequence") else None,
            "layers": layers, "hidden": d_model, "heads": nhead, "feed_forward": ff, "activation": activation,
            "norm_first": norm_first, "shape": list(expected.shape)})
    tanh_model = os.path.join(folder, "tanh.onnx")
    export(encoder(2, 64, 2, 128, torch.tanh, False, False, seed=7), torch.randn(5, 1, 64), 14, tanh_model)
    with open(os.path.join(folder, "cases.json"), "w") as out:
        json.dump({"cases": manifest, "unsupported": tanh_model}, out)


def write_seeds(folder):
    """The fuzz target's seeds and the unit tests' models: tiny stacks of each
    form (hidden 8, 2 heads, feed-forward 16, sequence 3)."""
    os.makedirs(folder, exist_ok=True)
    forms = [
        ("post_norm_relu_opset13", 1, "relu", False, False, 13, {}),
        ("pre_norm_gelu_opset17_batch_first", 2, "gelu", True, True, 17, {}),
        ("post_norm_gelu_opset14_dynamic", 1, "gelu", False, False, 14, {"dynamic_sequence": True}),
        ("pre_norm_relu_opset14_unfolded", 1, "relu", True, False, 14, {"constant_folding": False}),
    ]
    for index, (name, layers, activation, norm_first, batch_first, opset, extras) in enumerate(forms):
        stack = encoder(layers, 8, 2, 16, activation, norm_first, batch_first, seed=300 + index)
        example = torch.randn((1, 3, 8) if batch_first else (3, 1, 8), generator=torch.Generator().manual_seed(index))
        export(stack, example, opset, os.path.join(folder, name + ".onnx"), batch_first=batch_first, **extras)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--compare")
    parser.add_argument("--work", required=True)
    parser.add_argument("--write-seeds", metavar="DIR",
                        help="write the fuzz seeds (small exported stacks) to DIR instead of testing")
    parser.add_argument("--write-cases", metavar="DIR",
                        help="export the test stacks with their inputs and torch's outputs to DIR instead of testing")
    arguments = parser.parse_args()
    os.makedirs(arguments.work, exist_ok=True)
    torch.set_num_threads(1)
    if arguments.write_seeds:
        write_seeds(arguments.write_seeds)
        return 0
    if arguments.write_cases:
        write_cases(arguments.write_cases)
        return 0
    if not arguments.compare:
        parser.error("--compare is required to test")
    failures = torch_cases(arguments.compare, arguments.work)
    failures += refusals(arguments.compare, arguments.work)
    print(f"{'FAILED' if failures else 'passed'}: {failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

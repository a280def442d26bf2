#!/usr/bin/python3
"""Prints docs/onnx.md's table of the ONNX backend node tests (Debian's
libonnx-testdata) for the ops the importer reads: for each test, whether the
constant folder evaluates it (from the fold test's outcomes) and whether the
form it tests (attributes, input shapes) is one the importer's patterns read
on activations.
  node_test_table.py PATH/vorn_onnx_tests
"""
import os
import subprocess
import sys

import onnx
from onnx import helper

ROOT = "/usr/share/libonnx-testdata/data/node"

# Ops whose patterns act on activations, and the ops only folded.
PATTERN_OPS = ["Add", "Sub", "Mul", "Div", "Pow", "Sqrt", "ReduceMean", "LayerNormalization", "MatMul", "Gemm",
               "Relu", "Erf", "Softmax", "Reshape", "Transpose", "Slice", "Identity", "Cast", "Dropout"]
FOLDED_OPS = ["Shape", "Gather", "Unsqueeze", "Squeeze", "Concat", "Constant", "ConstantOfShape", "Equal", "Where",
              "Neg"]


def shapes(model):
    out = []
    for value in model.graph.input:
        t = value.type.tensor_type
        out.append(([d.dim_value for d in t.shape.dim], t.elem_type))
    return out


def pattern_form(op, node, model):
    """Whether the importer's patterns read this form on activations."""
    attributes = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    inputs = shapes(model)
    floats = all(kind == onnx.TensorProto.FLOAT for _, kind in inputs)
    if not floats and op not in ("Reshape", "Slice", "Transpose"):
        return "no (type)"
    first = inputs[0][0] if inputs else []
    second = inputs[1][0] if len(inputs) > 1 else None
    rank = len(first)
    vector = second is not None and len(second) == 1 and first and second[0] == first[-1]
    scalar = second is not None and (second == [] or second == [1])
    same = second == first
    if op == "Add":
        return "yes (residual)" if same else "yes (bias)" if vector else "yes (epsilon)" if scalar else "no"
    if op == "Sub":
        return "yes (minus the mean)" if second == first[:-1] + [1] else "no"
    if op == "Mul":
        return ("yes (x times erf + 1)" if same else "yes (gain)" if vector else "yes (scale)" if scalar else "no")
    if op == "Div":
        return ("yes (deviation)" if second == first[:-1] + [1] else "yes (scale)" if scalar else "no")
    if op == "Pow":
        return "only with a constant exponent 2" if scalar else "no"
    if op in ("Sqrt", "Relu", "Erf", "Identity", "Dropout"):
        return "yes"
    if op == "Cast":
        return "yes" if attributes.get("to") == onnx.TensorProto.FLOAT else "no"
    if op == "ReduceMean":
        axes = attributes.get("axes")
        last = axes is not None and len(axes) == 1 and axes[0] in (-1, rank - 1)
        return "yes" if last and attributes.get("keepdims", 1) == 1 else "no"
    if op == "LayerNormalization":
        axis = attributes.get("axis", -1)
        return "yes" if axis in (-1, rank - 1) and attributes.get("stash_type", 1) == 1 else "no"
    if op == "Softmax":
        axis = attributes.get("axis", -1)
        return "yes" if axis in (-1, rank - 1) else "no"
    if op == "MatMul":
        if rank == 2 and second is not None and len(second) == 2:
            return "yes (projection)"
        if rank >= 3 and second is not None and len(second) == rank and first[:-2] == second[:-2]:
            return "yes (attention)"
        return "no"
    if op == "Gemm":
        ok = (attributes.get("transA", 0) == 0 and attributes.get("alpha", 1.0) == 1.0
              and attributes.get("beta", 1.0) == 1.0)
        bias = inputs[2][0] if len(inputs) > 2 else None
        ok = ok and (bias is None or (len(bias) == 1) or (len(bias) == 2 and bias[0] == 1))
        return "yes" if ok else "no"
    if op in ("Reshape", "Transpose", "Slice"):
        return "on activations: heads, batch axis, q/k/v"
    return "-"


def main():
    binary = sys.argv[1]
    run = subprocess.run([binary, "--gtest_filter=ConstantFolder.*"], capture_output=True, text=True,
                         env={**os.environ, "VORN_FOLD_DEBUG": "1"})
    outcome = {}
    for line in run.stdout.splitlines():
        word, _, rest = line.partition(" ")
        if word in ("folded", "refused", "unread"):
            name = rest.split(":")[0]
            outcome[name] = {"folded": "yes", "refused": "refused", "unread": "type not held"}[word]
    rows = []
    for name in sorted(os.listdir(ROOT)):
        model_path = os.path.join(ROOT, name, "model.onnx")
        if not os.path.exists(model_path):
            continue
        model = onnx.load(model_path)
        if len(model.graph.node) != 1:
            continue
        node = model.graph.node[0]
        op = node.op_type
        if op not in PATTERN_OPS and op not in FOLDED_OPS:
            continue
        folder = outcome.get(name, "not folded" if op in ("MatMul", "Gemm", "Relu", "Erf", "Softmax", "ReduceMean",
                                                          "LayerNormalization", "Dropout") else "-")
        pattern = pattern_form(op, node, model) if op in PATTERN_OPS else "folded only"
        rows.append(f"| {name} | {op} | {folder} | {pattern} |")
    print("| Node test | Op | Constant folder | Importer pattern |")
    print("|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()

"""Planned workloads run on the emulated board from numpy operands."""
import math

import pytest

import vorn

np = pytest.importorskip("numpy")

F32_UNIT = 2.0 ** -24  # unit roundoff of float32
F16_UNIT = 2.0 ** -11  # and of float16


def operand(shape, seed, dtype=np.float32):
    return np.random.default_rng(seed).uniform(-1, 1, shape).astype(dtype)


def in_order_product(left, right, rounding_block=None):
    """left x right in float32, each output summed in ascending inner order,
    rounded to float16 after every `rounding_block` terms when given: the
    arithmetic the board's kernels do."""
    total = np.zeros((left.shape[0], right.shape[1]), np.float32)
    for k in range(left.shape[1]):
        total = total + np.outer(left[:, k], right[k, :])
        if rounding_block and (k + 1) % rounding_block == 0:
            total = total.astype(np.float16).astype(np.float32)
    return total


GEMMS = [
    # (plan_gemm arguments, operand element type)
    (dict(rows=64, inner=64, columns=64, tiles=16), np.float32),
    (dict(rows=96, inner=96, columns=128, row_block=24, inner_block=32), np.float32),
    (dict(rows=64, inner=128, columns=64, type="f16"), np.float16),
    (dict(rows=64, inner=128, columns=64, type="f16"), np.float32),
]


@pytest.mark.parametrize("arguments, dtype", GEMMS, ids=lambda v: getattr(v, "__name__", None) or
                         " ".join(f"{k}={v}" for k, v in v.items()))
def test_gemm_equals_left_times_right(arguments, dtype):
    plan = vorn.plan_gemm(**arguments)
    rows, inner, columns = arguments["rows"], arguments["inner"], arguments["columns"]
    left, right = operand((rows, inner), 1, dtype), operand((inner, columns), 2, dtype)
    output = vorn.run_gemm(plan, left, right)
    assert output.dtype == np.float32 and output.shape == (rows, columns)

    f16 = arguments.get("type") == "f16"
    if f16:  # the board stores an f16 plan's operands rounded to float16
        left, right = left.astype(np.float16), right.astype(np.float16)
    left, right = left.astype(np.float32), right.astype(np.float32)
    # Bit for bit the in-order float32 sum (with the f16 plan's roundings
    # after each inner block).
    inner_block = plan.arguments["inner_block"] if f16 else None
    assert np.array_equal(output, in_order_product(left, right, inner_block))

    # Against numpy's left @ right in double precision: summing n products in
    # float32 errs by at most n u32 sum|a||b| per element, and each of the
    # f16 plan's n / inner_block roundings of a partial sum by u16 sum|a||b|
    # more (1 % covers the higher-order terms).
    exact = left.astype(np.float64) @ right.astype(np.float64)
    magnitude = np.abs(left).astype(np.float64) @ np.abs(right).astype(np.float64)
    roundings = math.ceil(inner / inner_block) if f16 else 0
    bound = 1.01 * (inner * F32_UNIT + roundings * F16_UNIT) * magnitude
    assert np.all(np.abs(output - exact) <= bound)


def test_operands_in_any_memory_order_are_read_by_index():
    plan = vorn.plan_gemm(rows=64, inner=64, columns=64, tiles=16)
    left, right = operand((64, 64), 3), operand((64, 64), 4)
    expected = vorn.run_gemm(plan, left, right)
    assert np.array_equal(vorn.run_gemm(plan, np.asfortranarray(left), right.astype(">f4")), expected)
    assert np.array_equal(vorn.run_gemm(plan, left.T.copy().T, right[:, ::-1][:, ::-1]), expected)


@pytest.mark.parametrize(
    "left, right, error, message",
    [
        (operand((32, 64), 1), operand((64, 64), 2), ValueError,
         r"^left: shape \(32, 64\) does not fit the plan, which needs rows x inner = \(64, 64\)$"),
        (operand((64, 64), 1), operand((64, 32), 2), ValueError,
         r"^right: shape \(64, 32\) does not fit the plan, which needs inner x columns = \(64, 64\)$"),
        (operand((4096,), 1), operand((64, 64), 2), ValueError, r"^left: shape \(4096,\) does not fit"),
        (operand((1, 64, 64), 1), operand((64, 64), 2), ValueError, r"^left: shape \(1, 64, 64\) does not fit"),
        (operand((64, 64), 1, np.float64), operand((64, 64), 2), TypeError,
         r"^left: the elements are float64, not float32 or float16"),
        (operand((64, 64), 1), np.ones((64, 64), np.int32), TypeError,
         r"^right: the elements are int32, not float32 or float16"),
        ([[0.0] * 64] * 64, operand((64, 64), 2), TypeError, None),
    ],
    ids=["left rows", "right columns", "flat", "three axes", "float64", "int32", "list"],
)
def test_operands_that_do_not_fit_raise(left, right, error, message):
    plan = vorn.plan_gemm(rows=64, inner=64, columns=64, tiles=16)
    with pytest.raises(error, match=message):
        vorn.run_gemm(plan, left, right)


def gelu(x):
    return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def test_mlp_equals_layers_of_gelu():
    plan = vorn.plan_mlp(batch=24, width=128, layers=2, row_block=12, tiles=8)
    data = operand((24, 128), 7)
    weights = [operand((128, 128), 100 + layer) for layer in range(2)]
    output = vorn.run_mlp(plan, data, weights)
    assert output.dtype == np.float32 and output.shape == (24, 128)
    expected = data.astype(np.float64)
    for w in weights:
        expected = gelu(expected @ w.astype(np.float64))
    # Norm-wise, as vorn-emulator holds the same plan: two float32 products
    # of 128 terms and the float32 GeLU stay well inside 5e-6 of the largest
    # output.
    assert np.max(np.abs(output - expected)) < 5e-6 * np.max(np.abs(expected))
    # A layers x width x width array is a sequence of weights too.
    assert np.array_equal(vorn.run_mlp(plan, data, np.stack(weights)), output)
    with pytest.raises(ValueError, match=r"^weights: 1 matrices for a plan of 2 layers$"):
        vorn.run_mlp(plan, data, weights[:1])
    with pytest.raises(ValueError, match=r"^weights\[1\]: shape \(128, 64\) does not fit"):
        vorn.run_mlp(plan, data, [weights[0], weights[1][:, :64]])


def attention(q, k, v, heads):
    """softmax(q_h k_h^T / sqrt(d)) v_h per batch and head, in double."""
    q, k, v = (x.astype(np.float64) for x in (q, k, v))
    d = q.shape[-1] // heads
    out = np.empty_like(q)
    for h in range(heads):
        part = np.s_[..., h * d:(h + 1) * d]
        scores = q[part] @ np.swapaxes(k[part], -1, -2) / math.sqrt(d)
        weights = np.exp(scores - scores.max(axis=-1, keepdims=True))
        out[part] = weights / weights.sum(axis=-1, keepdims=True) @ v[part]
    return out


def test_attention_equals_softmax_of_scores_times_values():
    plan = vorn.plan_attention(batch=2, sequence=64, hidden=96, heads=2, query_rows=24, key_rows=32)
    q, k, v = (operand((2, 64, 96), seed) for seed in (11, 12, 13))
    output = vorn.run_attention(plan, q, k, v)
    assert output.dtype == np.float32 and output.shape == (2, 64, 96)
    # Operands, scores, probabilities and output pass through float16: a few
    # float16 steps of values below 1, as vorn-emulator bounds them.
    assert np.max(np.abs(output - attention(q, k, v, heads=2))) < 2e-3
    # The batches one after another give the same rows.
    flat = vorn.run_attention(plan, *(x.reshape(128, 96) for x in (q, k, v)))
    assert flat.shape == (128, 96) and np.array_equal(flat, output.reshape(128, 96))
    with pytest.raises(ValueError, match=r"^k: shape \(64, 96\) does not fit the plan, which needs batch x sequence "
                                         r"x hidden = \(2, 64, 96\)$"):
        vorn.run_attention(plan, q, k[0], v)


def test_a_plan_for_more_tiles_than_the_board_is_refused_when_planned():
    # It used to plan and then fail to lower in the emulator (EmulatorError);
    # the planner now refuses it by field, before anything is placed.
    with pytest.raises(vorn.CompileError, match="tile_count 1500 exceeds the board's 1472 tiles") as raised:
        vorn.plan_attention(batch=1, sequence=100, hidden=64, heads=2, query_rows=20, key_rows=64, tiles=1500)
    error = raised.value
    assert not isinstance(error, vorn.EmulatorError) and isinstance(error, ValueError)
    assert (error.kind, error.field) == ("Graph", "tile_count")
    assert issubclass(vorn.EmulatorError, vorn.CompileError)

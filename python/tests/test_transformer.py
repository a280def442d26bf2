"""Transformer stacks planned, run on the emulated board and held against the
host reference bit for bit; the keyword arguments come from the options of
TransformerConfig."""
import pytest

import vorn

np = pytest.importorskip("numpy")

SMALL = dict(layers=2, sequence=40, hidden=128, heads=2, feed_forward=256, tiles=64)


def bits(array):
    return np.ascontiguousarray(array, np.float32).view(np.uint32)


def first_difference(output, expected):
    differing = np.argwhere(bits(output) != bits(expected))
    return None if len(differing) == 0 else tuple(differing[0])


STACKS = [
    # (plan_transformer arguments beyond SMALL)
    dict(),
    dict(stream_weights=True),
    dict(layers=1, heads=1, sequence=33),
    dict(projection_bias=True, norm_affine=True, norm_first=False, activation="relu"),
    dict(activation="gelu-erf", stream_weights=True),
]


@pytest.mark.parametrize("extra", STACKS, ids=lambda v: " ".join(f"{k}={v}" for k, v in v.items()) or "plain")
def test_run_equals_the_reference_bit_for_bit(extra):
    plan = vorn.plan_transformer(**{**SMALL, **extra})
    config = plan.config
    x = np.random.default_rng(3).uniform(-1, 1, (config.sequence, config.hidden)).astype(np.float32)
    weights = vorn.deterministic_weights(plan)
    output = vorn.run_transformer(plan, x, weights)
    assert output.dtype == np.float32 and output.shape == (config.sequence, config.hidden)
    expected = vorn.transformer_reference(plan, x, weights)
    assert first_difference(output, expected) is None
    # The default weights of the reference are the deterministic ones.
    assert first_difference(vorn.transformer_reference(config, x), expected) is None


def test_other_weights_give_another_result():
    plan = vorn.plan_transformer(**{**SMALL, "layers": 1})
    x = np.linspace(-1, 1, 40 * 128, dtype=np.float32).reshape(40, 128)
    weights = vorn.deterministic_weights(plan)
    weights[0]["w2"] = weights[0]["w2"] * np.float32(0.5)
    output = vorn.run_transformer(plan, x, weights)
    assert first_difference(output, vorn.transformer_reference(plan, x, weights)) is None
    assert first_difference(output, vorn.transformer_reference(plan, x)) is not None


def test_plan_fields_and_arguments():
    resident = vorn.plan_transformer(**SMALL)
    streamed = vorn.plan_transformer(**SMALL, stream_weights=True)
    assert (resident.layers, resident.layers_per_run, len(resident.weights)) == (2, 2, 2)
    assert (streamed.layers, streamed.layers_per_run, len(streamed.weights)) == (2, 1, 1)
    for plan in (resident, streamed):
        assert plan.row_shards > 0 and plan.row_block > 0 and plan.attention_tasks > 0
        stages = list(plan.stages)
        assert stages[0].first_phase == 0
        assert sum(stage.phase_count for stage in stages) == len(plan.schedule.phases)
        assert {stage.kind for stage in stages} == set(vorn.StageKind.__members__.values())
        layer = plan.weights[0]
        assert len(layer.wq) == (128 // 64) ** 2 and len(layer.w1) == 2 * (256 // 64)
        assert len(layer.bq) == 0 and len(layer.norm1_gain) == 0
        assert len(plan.input) == len(plan.output)
    arguments = resident.arguments
    assert arguments["activation"] == "gelu-tanh" and arguments["norm_first"] is True
    assert vorn.TransformerConfig(**arguments) == resident.config
    assert vorn.TransformerConfig(**SMALL).hidden == 128
    assert "stream_weights=True" in repr(streamed)


def test_deterministic_weights_have_the_configured_parameters():
    plain = vorn.deterministic_weights(vorn.TransformerConfig(**SMALL))
    assert len(plain) == 2
    assert {name: array.shape for name, array in plain[0].items()} == {
        "wq": (128, 128), "wk": (128, 128), "wv": (128, 128), "wo": (128, 128), "w1": (128, 256), "w2": (256, 128)}
    full = vorn.deterministic_weights(vorn.TransformerConfig(**SMALL, projection_bias=True, norm_affine=True))
    assert full[1]["b1"].shape == (256,) and full[1]["norm2_gain"].shape == (128,)
    assert not np.array_equal(full[0]["wq"], full[1]["wq"])  # each layer has its own seeds


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(hidden_size=128), TypeError, "unexpected keyword argument 'hidden_size'"),
        (dict(layers="2"), TypeError, "layers: '2' is not an integer"),
        (dict(layers=True), TypeError, "layers: True is not an integer"),
        (dict(tiles=70000), ValueError, "tiles: 70000 does not fit 16 bits"),
        (dict(heads=-1), ValueError, "heads: -1 is negative"),
        (dict(activation="gelu"), ValueError, "activation: 'gelu' is not gelu-tanh, gelu-erf or relu"),
        (dict(stream_weights=1), TypeError, "stream_weights: 1 is not True or False"),
        (dict(norm_epsilon=1e300), ValueError, "norm_epsilon: 1e+300 does not fit a 32-bit float"),
        (dict(hidden=100), vorn.CompileError, "hidden"),
    ],
    ids=lambda v: str(v) if isinstance(v, dict) else None,
)
def test_bad_keywords_are_named(arguments, error, message):
    with pytest.raises(error, match=None) as raised:
        vorn.plan_transformer(**{**SMALL, **arguments})
    assert message in str(raised.value)


def test_bad_weights_are_named():
    plan = vorn.plan_transformer(**{**SMALL, "layers": 1})
    x = np.zeros((40, 128), np.float32)
    good = vorn.deterministic_weights(plan)

    def without(name):
        return [{k: v for k, v in good[0].items() if k != name}]

    cases = [
        (good * 2, ValueError, "weights: 2 layers of weights for a stack of 1 layers"),
        (without("w1"), ValueError, "weights[0]['w1']: missing"),
        ([{**good[0], "bq": np.zeros(128, np.float32)}], ValueError, "weights[0]: 'bq' is not a parameter"),
        ([{**good[0], "wo": good[0]["wo"][:64]}], ValueError, "weights[0]['wo']: shape (64, 128) does not fit"),
        ([{**good[0], "wq": good[0]["wq"].astype(np.float64)}], TypeError, "the elements are float64"),
        ([{**good[0], "wk": [[0.0] * 128] * 128}], TypeError, "weights[0]['wk']: <class 'list'> is not a numpy"),
        (good[0], TypeError, "weights: <class 'dict'> is not a list"),
    ]
    for weights, error, message in cases:
        with pytest.raises(error) as raised:
            vorn.run_transformer(plan, x, weights)
        assert message in str(raised.value), (message, str(raised.value))
    with pytest.raises(ValueError, match=r"input: shape \(40, 64\)"):
        vorn.run_transformer(plan, np.zeros((40, 64), np.float32), good)
    with pytest.raises(TypeError, match="neither a TransformerConfig nor a TransformerPlan"):
        vorn.deterministic_weights(SMALL)


def test_signature_is_written_from_the_options():
    # plan_transformer takes **keywords; its docstring's first line is the
    # signature, written from the same options as the defaults.
    first_line = vorn.plan_transformer.__doc__.splitlines()[0]
    assert first_line.startswith("plan_transformer(") and first_line.endswith(") -> vorn.TransformerPlan")
    parameters = {}
    for part in first_line[len("plan_transformer("):-len(") -> vorn.TransformerPlan")].split(", "):
        name, _, default = part.partition(" = ")
        parameters[name.split(":")[0]] = eval(default)
    assert parameters == vorn.TransformerConfig().arguments

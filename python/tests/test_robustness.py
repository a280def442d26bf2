"""Every public function and property of the module given what it does not
take: None, a wrong type. Each must raise TypeError or ValueError; none may
crash the interpreter (records are held by shared pointers, which pybind11
would otherwise hand over empty for None)."""
import inspect
import pickle

import pytest

import vorn


def public_classes():
    # Enumerations are pybind11's own machinery (their members are values,
    # not records): left out.
    return [value for name, value in sorted(vars(vorn).items())
            if inspect.isclass(value) and not name.startswith("_") and not issubclass(value, BaseException)
            and not hasattr(value, "__members__")]


def public_functions():
    return [value for name, value in sorted(vars(vorn).items())
            if callable(value) and not inspect.isclass(value) and not name.startswith("_")]


def properties():
    for cls in public_classes():
        for name, member in sorted(vars(cls).items()):
            if isinstance(member, property):
                yield pytest.param(member, id=f"{cls.__name__}.{name}")


def methods():
    for cls in public_classes():
        for name, member in sorted(vars(cls).items()):
            if callable(member) and (not name.startswith("__") or name in ("__len__", "__getitem__", "__iter__",
                                                                           "__repr__")):
                yield pytest.param(member, id=f"{cls.__name__}.{name}")


@pytest.mark.parametrize("prop", properties())
def test_a_property_of_none_is_a_type_error(prop):
    with pytest.raises(TypeError):
        prop.fget(None)


@pytest.mark.parametrize("method", methods())
def test_a_method_on_none_or_a_wrong_object_is_a_type_error(method):
    # A static method (Schedule.from_json) reads its argument: a string that
    # is no JSON is a ValueError.
    expected = (TypeError, ValueError) if isinstance(method, staticmethod) else TypeError
    for self in (None, 0, "schedule", object()):
        with pytest.raises(expected):
            method(self)


@pytest.mark.parametrize("function", public_functions(), ids=lambda f: f.__name__)
def test_a_function_given_none_raises_never_crashes(function):
    for arguments in ((None,), (None, None), (None, None, None), (None, None, None, None)):
        with pytest.raises((TypeError, ValueError)):
            function(*arguments)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vorn.plan_gemm(rowz=64, inner=64, columns=64),
         "plan_gemm() got an unexpected keyword argument 'rowz'. Did you mean 'rows'?"),
        (lambda: vorn.plan_mlp(batch=64, widh=64, layers=1),
         "plan_mlp() got an unexpected keyword argument 'widh'. Did you mean 'width'?"),
        (lambda: vorn.plan_attention(batch=1, sequence=64, hidden=64, heds=2),
         "plan_attention() got an unexpected keyword argument 'heds'. Did you mean 'heads'?"),
        (lambda: vorn.plan_transformer(layer=2), "plan_transformer() got an unexpected keyword argument 'layer'. "
         "Did you mean 'layers'?"),
        # Named before the model is read (there is no such file).
        (lambda: vorn.import_onnx("missing.onnx", tile=16),
         "import_onnx() got an unexpected keyword argument 'tile'. Did you mean 'tiles'?"),
        (lambda: vorn.plan_gemm(rows=64, inner=64, columns=64, speed=3),
         "plan_gemm() got an unexpected keyword argument 'speed' (it takes rows, "),
    ],
)
def test_a_misspelt_keyword_is_named_before_anything_else(call, message):
    # Before a required keyword is missed (plan_gemm without 'rows') and
    # before anything is read or planned.
    if "import_onnx" in message and not hasattr(vorn, "import_onnx"):
        pytest.skip("built without the ONNX front end")
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value).startswith(message), str(raised.value)


def test_the_segfaults_that_were_reported():
    with pytest.raises(TypeError):
        vorn.verify(None)
    with pytest.raises(TypeError):
        vorn.Schedule.phases.fget(None)


def test_plans_do_not_pickle_silently():
    plan = vorn.plan_gemm(rows=64, inner=64, columns=64, tiles=16)
    with pytest.raises(TypeError, match="pickle"):
        pickle.dumps(plan)
    with pytest.raises(TypeError, match="pickle"):
        pickle.dumps(plan.schedule)


def test_version():
    assert isinstance(vorn.__version__, str) and vorn.__version__.count(".") == 2

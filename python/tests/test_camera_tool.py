"""CameraTool: the tools of the shared camera."""
import struct

import pytest

METHODS = [
    ("get_tool_info", [], "Get tool information"),
    ("get_all_param_info", [], "Get basic info of all parameters"),
    ("get_param_int", ["name"], "Get integer parameter value (returns None if not found)"),
    ("get_param_float", ["name"], "Get float parameter value (returns None if not found)"),
    ("get_param_bool", ["name"], "Get bool parameter value (returns None if not found)"),
    ("get_param_string", ["name"], "Get string parameter value (returns None if not found)"),
    ("set_param_int", ["name", "value"], "Set integer parameter"),
    ("set_param_float", ["name", "value"], "Set float parameter"),
    ("set_param_bool", ["name", "value"], "Set bool parameter"),
    ("set_param_string", ["name", "value"], "Set string parameter"),
]


@pytest.fixture
def tools(qc, camera_bus):
    camera = camera_bus[1]
    return {t: camera.get_tool(t) for t in qc.ToolType.__members__.values() if camera.get_tool(t) is not None}


def test_methods_names_keywords_and_docstrings(qc):
    declared = [k for k in vars(qc.CameraTool) if not k.startswith("_")]
    assert declared == [name for name, _, _ in METHODS]
    for name, keywords, doc in METHODS:
        signature, _, docstring = getattr(qc.CameraTool, name).__doc__.partition("\n\n")
        assert docstring.strip() == doc, name
        for keyword in keywords:
            assert keyword + ":" in signature
        assert signature.endswith("-> object" if name.startswith("get_param") else signature.split(" -> ")[1])
    assert qc.CameraTool.set_param_bool.__doc__.splitlines()[0].endswith("-> bool")
    with pytest.raises(TypeError):
        qc.CameraTool()


def test_infos(qc, tools):
    bias = tools[qc.TOOL_BIAS]
    a, b = bias.get_tool_info(), bias.get_tool_info()
    assert a is not b and (a.tool_name, a.tool_type, a.parameter_names) == (b.tool_name, b.tool_type,
                                                                           b.parameter_names)
    for tool in tools.values():
        params = tool.get_all_param_info()
        assert list(params) == sorted(params, key=lambda n: n.encode())
        assert set(params) == set(tool.get_tool_info().parameter_names)
        assert all(isinstance(p, qc.BasicParameterInfo) and p.name == n for n, p in params.items())
    assert tools[qc.TOOL_SYNC].get_all_param_info()["mode"].type == qc.ToolParameterType.ENUM


def test_typed_access(qc, tools):
    bias, sync = tools[qc.TOOL_BIAS], tools[qc.TOOL_SYNC]
    assert isinstance(bias.get_param_int("bias_fo"), int)
    assert bias.get_param_float("bias_fo") is None        # another kind
    assert bias.get_param_int("no_such_parameter") is None
    assert bias.set_param_bool("no_such_parameter", True) is False
    assert sync.get_param_string("mode") == "STANDALONE"
    assert sync.set_param_string("mode", "MASTER") is True and sync.get_param_string(name="mode") == "MASTER"
    assert sync.set_param_string(name="mode", value="sideways") is False
    assert sync.set_param_string("mode", "STANDALONE")
    with pytest.raises(TypeError):
        bias.set_param_int("bias_fo", 1.5)
    with pytest.raises(TypeError):
        bias.set_param_bool("bias_fo", None)


# What converts to the tool's signed 32-bit value reaches the tool, which
# holds it to the parameter's range (bias_diff: -25 to 23); what does not
# convert is refused before the tool, both signs alike.
INT_EDGES = [(2**31 - 1, 23), (-2**31, -25), (2**31, TypeError), (-2**31 - 1, TypeError)]


@pytest.mark.parametrize("value,outcome", INT_EDGES, ids=[str(v) for v, _ in INT_EDGES])
def test_int_edges(qc, tools, value, outcome):
    bias = tools[qc.TOOL_BIAS]
    before = bias.get_param_int("bias_diff")
    try:
        if outcome is TypeError:
            with pytest.raises(TypeError):
                bias.set_param_int("bias_diff", value)
            assert bias.get_param_int("bias_diff") == before
        else:
            assert bias.set_param_int("bias_diff", value) is True
            assert bias.get_param_int("bias_diff") == outcome
    finally:
        bias.set_param_int("bias_diff", before)


def test_float_goes_through_single_precision(qc, tools):
    floats = [(t, n) for t in tools.values() for n, p in t.get_all_param_info().items()
              if p.type == qc.ToolParameterType.FLOAT]
    if not floats:
        pytest.skip("no tool of this camera has a float parameter")
    tool, name = floats[0]
    before = tool.get_param_float(name)
    # The tool may quantise; what comes back is still a single-precision value.
    if tool.set_param_float(name, 0.1):
        value = tool.get_param_float(name)
        assert struct.unpack("f", struct.pack("f", value))[0] == value
    tool.set_param_float(name, before)


def test_identity(qc, camera_bus, tools):
    camera = camera_bus[1]
    assert camera.get_tool(qc.TOOL_BIAS) is tools[qc.TOOL_BIAS]
    assert camera.get_tool_by_name("Sync") is tools[qc.TOOL_SYNC]
    assert camera.get_tool_by_name("sync") is None

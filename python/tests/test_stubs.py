"""The stub file that editors and type checkers read, checked against the
built module: every class, method, property and enumeration member, each
argument's name and type and each result type."""

import ast
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUB = os.path.join(ROOT, "python", "quorvix_core.pyi")

# Where the stub says more than the signatures that the module's docstrings
# carry: results that may be None, and what callbacks are called with.
# name: {argument or "return": (the module's, the stub's)}
REFINED = {
    "EvCameraService.open": {"return": ("ICamera", "ICamera | None")},
    "ICamera.get_tool": {"return": ("CameraTool", "CameraTool | None")},
    "ICamera.get_tool_by_name": {"return": ("CameraTool", "CameraTool | None")},
    "ICamera.register_event_batch_callback": {
        "callback": ("collections.abc.Callable", "collections.abc.Callable[[numpy.ndarray], object]")},
    "ICamera.register_event_batch_callback_nocopy": {
        "callback": ("collections.abc.Callable", "collections.abc.Callable[[numpy.ndarray], object]")},
    "ICamera.register_trigger_in_callback": {
        "callback": ("collections.abc.Callable", "collections.abc.Callable[[EventTriggerIn], object]")},
    "ICamera.set_statistics_callback": {
        "callback": ("collections.abc.Callable | None",
                     "collections.abc.Callable[[EvCameraStatisticInfo], object] | None")},
    "CameraTool.get_param_int": {"return": ("typing.Any", "int | None")},
    "CameraTool.get_param_float": {"return": ("typing.Any", "float | None")},
    "CameraTool.get_param_bool": {"return": ("typing.Any", "bool | None")},
    "CameraTool.get_param_string": {"return": ("typing.Any", "str | None")},
    "EvFileReader.create_file_reader": {"return": ("EvFileReader", "EvFileReader | None")},
    "EvFileReader.get_start_time": {"return": ("typing.Any", "int | None")},
    "EvFileReader.get_end_time": {"return": ("typing.Any", "int | None")},
    "EvFileReader.get_event_count": {"return": ("typing.Any", "int | None")},
    "EvFileReader.get_file_metadata": {"return": ("typing.Any", "EvFileInfo | None")},
    "EvFileReader.register_trigger_in_callback": {
        "callback": ("collections.abc.Callable", "collections.abc.Callable[[EventTriggerIn], object]")},
}


def text(node):
    return "" if node is None else ast.unparse(node).replace("builtins.", "")


def declarations(source):
    """Every declaration of a stub: name -> what it declares (several for overloads and property setters)."""
    found = {}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                found.setdefault(prefix + node.name, []).append({"class": [text(b) for b in node.bases]})
                walk(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                a = node.args
                arguments = {x.arg: text(x.annotation) for x in a.posonlyargs + a.args + a.kwonlyargs}
                for star, x in (("*", a.vararg), ("**", a.kwarg)):
                    if x is not None:
                        arguments[star + x.arg] = text(x.annotation)
                arguments["return"] = text(node.returns)
                found.setdefault(prefix + node.name, []).append(
                    {"decorators": [text(d) for d in node.decorator_list], "arguments": arguments})
            elif isinstance(node, ast.AnnAssign):
                found.setdefault(prefix + text(node.target), []).append({"attribute": text(node.annotation)})

    walk(ast.parse(source).body, "")
    return found


# The module accepts for an integer what converts to one without loss, floats
# not: its integer arguments are `int` in the stub, so that mypy refuses a float.
# The comparisons of unscoped enumerations take any operand, and a pickle
# protocol is what object's own __reduce_ex__ takes.
MODULE_INTEGER = "typing.SupportsInt | typing.SupportsIndex"
AS_THE_MODULE_SAYS = ("other", "protocol")


def with_refinements(module):
    for forms in module.values():
        for form in forms:
            for argument, annotation in form.get("arguments", {}).items():
                if annotation == MODULE_INTEGER and argument not in AS_THE_MODULE_SAYS:
                    form["arguments"][argument] = "int"
    for name, changes in REFINED.items():
        assert name in module, name + " is gone from the module"
        for form in module[name]:
            for argument, (theirs, ours) in changes.items():
                assert form["arguments"][argument] == theirs, (name, argument, form["arguments"][argument])
                form["arguments"][argument] = ours
    return module


@pytest.fixture(scope="module")
def module_stub(qc, tmp_path_factory):
    """What the module's own signatures say, as a stub made from the module by a generator."""
    out = tmp_path_factory.mktemp("generated")
    result = subprocess.run([sys.executable, "-m", "pybind11_stubgen", "quorvix_core", "-o", str(out)],
                            capture_output=True, text=True, env=os.environ.copy(), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    with open(out / "quorvix_core.pyi", encoding="utf-8") as f:
        return f.read()


def test_stub_declares_what_the_module_has(module_stub):
    with open(STUB, encoding="utf-8") as f:
        ours = declarations(f.read())
    theirs = with_refinements(declarations(module_stub))
    theirs.pop("__all__", None)
    assert sorted(set(ours) - set(theirs)) == [], "declared by the stub only"
    assert sorted(set(theirs) - set(ours)) == [], "missing from the stub"
    differing = [name for name in ours if ours[name] != theirs[name]]
    assert differing == [], [(name, ours[name], theirs[name]) for name in differing]


def test_stub_sits_beside_the_module(qc):
    beside = os.path.join(os.path.dirname(qc.__file__), "quorvix_core.pyi")
    with open(beside, encoding="utf-8") as built, open(STUB, encoding="utf-8") as source:
        assert built.read() == source.read()


# What stubtest reports that no stub can mend: the binding library's classes
# have a metaclass of their own, and a class without constructor has the
# catch-all one of its base at run time.
NO_CONSTRUCTOR = ["ICamera", "CameraTool", "EvFileReader"]


def test_stubtest_finds_nothing_else(qc, tmp_path):
    allowlist = tmp_path / "allowlist"
    allowlist.write_text("".join("quorvix_core.%s.__init__\n" % name for name in NO_CONSTRUCTOR))
    env = dict(os.environ, MYPYPATH=os.path.dirname(qc.__file__))
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quorvix_core", "--concise",
                             "--allowlist", str(allowlist)],
                            capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    errors = [line for line in result.stdout.splitlines()
              if line.startswith("quorvix_core") and not line.endswith("metaclass differs")]
    assert errors == [], result.stdout[-3000:]
    assert "quorvix_core.ICamera is inconsistent, metaclass differs" in result.stdout, result.stdout[-3000:]


def test_mypy_refuses_a_float_for_an_integer(qc, tmp_path):
    script = tmp_path / "uses.py"
    script.write_text("import quorvix_core\n"
                      "def use(camera: quorvix_core.ICamera, reader: quorvix_core.EvFileReader) -> None:\n"
                      "    camera.set_batch_events_num(100)\n"
                      "    camera.set_batch_events_num(1.5)\n"
                      "    reader.read_events(2.0)\n"
                      "    quorvix_core.Event2D(1, 2, 1, 3.0)\n")
    env = dict(os.environ, MYPYPATH=os.path.dirname(qc.__file__))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(script)],
                            capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    errors = [line.split(":")[1] for line in result.stdout.splitlines() if ": error:" in line]
    assert errors == ["4", "5", "6"], result.stdout[-3000:]

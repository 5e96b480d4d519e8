"""The module itself, its enumerations and its record classes."""

import pytest

from conftest import run_python, script_prelude


def test_module_text_and_functions(qc):
    assert qc.__doc__ == "Quorvix Event Camera Python SDK"
    for _ in range(2):
        assert qc.get_version() == "1.0.0"
        assert qc.get_build_date() == "2026-05-12"
    assert qc.get_version.__doc__.splitlines()[-1] == "Get library version"
    assert qc.get_build_date.__doc__.splitlines()[-1] == "Get build date"


def test_import_works_without_numpy():
    result = run_python("""
        import sys
        sys.modules["numpy"] = None        # any import of numpy now fails
        import quorvix_core
        print(quorvix_core.Event2D(1, 2, 1, 3))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "<Event2D x=1 y=2 polarity=1 timestamp=3>"


def test_sub_interpreter_refuses_the_module():
    result = run_python("""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import quorvix_core")
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout and "subinterpreters" in result.stdout


ENUMERATIONS = [
    ("InterfaceType", {"USB": 0, "MIPI": 1}, False),
    ("BatchConditionType", {"NO_CONDITION": 0, "N_EVENTS": 1, "N_US": 2}, True),
    ("CameraStatus", {"STOPPED": 0, "STARTED": 1}, True),
    ("ToolType", {"TOOL_BIAS": 0, "TOOL_TRIGGER_IN": 1, "TOOL_SYNC": 2, "TOOL_ANTI_FLICKER": 3,
                  "TOOL_EVENT_TRAIL_FILTER": 4, "TOOL_EVENT_RATE_CONTROL": 5, "TOOL_ROI": 6}, False),
    ("ToolParameterType", {"INT": 0, "FLOAT": 1, "BOOL": 2, "STRING": 3, "ENUM": 4}, False),
]


@pytest.mark.parametrize("name,members,equals_int", ENUMERATIONS)
def test_enumeration(qc, name, members, equals_int):
    enum = getattr(qc, name)
    assert {k: int(v) for k, v in enum.__members__.items()} == members
    for member, value in members.items():
        assert getattr(qc, member) is getattr(enum, member)
        assert (getattr(enum, member) == value) is equals_int
        assert getattr(enum, member) == getattr(enum, member)
    first, second = list(enum.__members__.values())[:2]
    with pytest.raises(TypeError):
        first < second
    with pytest.raises(TypeError):
        first + 1
    # Only enumerators: made from an int or unpickled, nothing outside them.
    for value in members.values():
        assert enum(value) == getattr(enum, [k for k, v in members.items() if v == value][0])
    import pickle
    assert pickle.loads(pickle.dumps(second)) == second
    for outside in (max(members.values()) + 1, -1, 2**40):
        with pytest.raises(ValueError, match="is not a valid " + name):
            enum(outside)
        made = enum.__new__(enum)
        with pytest.raises(ValueError, match="is not a valid " + name):
            made.__setstate__(outside)
    with pytest.raises(TypeError):
        enum(1.0)


# Every class of the module made without a value: by __new__ alone, and by a
# pickle without its state (which calls __new__ alone). Each use refuses with
# TypeError; none reads memory that no constructor wrote. Run apart: a use
# was a crash for some of them.
VALUELESS = """
import pickle
USES = {"InterfaceType": int, "BatchConditionType": hash, "CameraStatus": repr, "ToolType": lambda o: o.name,
        "ToolParameterType": lambda o: o == quorvix_core.ToolParameterType.INT, "ToolInfo": lambda o: o.tool_name,
        "BasicParameterInfo": repr, "CameraDescription": lambda o: o.serial, "Event2D": lambda o: o.x,
        "EventTriggerIn": lambda o: o.timestamp, "EvCameraStatisticInfo": lambda o: o.events_count,
        "EvFileInfo": repr, "EvCameraService": lambda o: o.list(), "CameraTool": lambda o: o.get_tool_info(),
        "ICamera": lambda o: o.get_width(), "EvFileReader": lambda o: o.get_current_event_index()}
classes = sorted(name for name, value in vars(quorvix_core).items() if isinstance(value, type))
assert sorted(USES) == classes, classes
refused = []
for name in classes:
    cls = getattr(quorvix_core, name)
    stateless = b"\\x80\\x02cquorvix_core\\n" + name.encode() + b"\\nq\\x00)\\x81q\\x01."
    for made in (cls.__new__(cls), pickle.loads(stateless)):
        try:
            USES[name](made)
        except TypeError as e:
            assert "made by __new__ without __init__" in str(e), (name, e)
            refused.append(name)
print(len(refused) == 2 * len(classes) or refused, flush=True)
"""


def test_objects_made_without_a_value_refuse_every_use():
    result = run_python(script_prelude("QVX-WHOLE-1") + VALUELESS)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["True"]


# Every protocol: values round-trip through their constructor, the other
# objects refuse as protocol 2 did. A pickle of an enumerator made by an
# earlier module (by __new__ and its state) still loads. Run apart: protocols
# 0 and 1 ended the process.
PICKLES = """
import pickle
service = quorvix_core.EvCameraService()
camera = service.open("QVX-WHOLE-1")
others = [quorvix_core.ToolInfo(), quorvix_core.BasicParameterInfo(), quorvix_core.CameraDescription(),
          quorvix_core.Event2D(), quorvix_core.EventTriggerIn(), quorvix_core.EvCameraStatisticInfo(),
          quorvix_core.EvFileInfo(), service, camera, camera.get_tool(quorvix_core.TOOL_BIAS),
          quorvix_core.EvFileReader.create_file_reader("x.raw")]
members = [m for cls in vars(quorvix_core).values() if isinstance(cls, type) and hasattr(cls, "__members__")
           for m in cls.__members__.values()]
results = set()
for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    for member in members:
        back = pickle.loads(pickle.dumps(member, protocol))
        results.add(type(back) is type(member) and back == member)
    for other in others:
        try:
            pickle.dumps(other, protocol)
            results.add(type(other).__name__ + " pickled")
        except TypeError as e:
            results.add(str(e) == "cannot pickle 'quorvix_core.%s' object" % type(other).__name__ or str(e))
earlier = pickle.loads(b"\\x80\\x02cquorvix_core\\nCameraStatus\\nq\\x00)\\x81q\\x01K\\x01b.")
print(results, earlier == quorvix_core.CameraStatus.STARTED, flush=True)
"""


def test_every_pickle_protocol_gives_the_value_or_refuses():
    result = run_python(script_prelude("QVX-WHOLE-1") + PICKLES, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["{True}", "True"]


@pytest.mark.parametrize("make,text", [
    ("Event2D()", "<Event2D x=0 y=0 polarity=0 timestamp=0>"),
    ("Event2D(3, 4, 1, 1000)", "<Event2D x=3 y=4 polarity=1 timestamp=1000>"),
    ("EvFileInfo()", "<EvFileInfo events=0 size=0x0 serial=''>"),
    ("ToolInfo()", "<ToolInfo name='' params=0>"),
    ("BasicParameterInfo()", "<BasicParameterInfo name='' type=INT>"),
    ("CameraDescription()", "<CameraDescription serial='' product=''>"),
])
def test_repr(qc, make, text):
    assert repr(eval("qc." + make)) == text


def test_repr_of_filled_records(qc):
    info = qc.EvFileInfo()
    info.max_events, info.width, info.height, info.serial_number = 12, 1280, 720, "Q-1"
    assert repr(info) == "<EvFileInfo events=12 size=1280x720 serial='Q-1'>"
    p = qc.BasicParameterInfo()
    p.name, p.type = "mode", qc.ToolParameterType.ENUM
    assert repr(p) == "<BasicParameterInfo name='mode' type=ENUM>"
    d = qc.CameraDescription()
    d.serial, d.product = "00ab", "EVK4"
    assert repr(d) == "<CameraDescription serial='00ab' product='EVK4'>"
    # Bytes that are not UTF-8 (a device's or a recording's) still print.
    info.serial_number = b"Q\xff"
    assert repr(info) == "<EvFileInfo events=12 size=1280x720 serial='Q\\xff'>"
    with pytest.raises(UnicodeDecodeError):
        info.serial_number


DEFAULTS = {
    "ToolInfo": {"tool_type": "TOOL_BIAS", "tool_name": "", "parameter_names": [], "description": ""},
    "BasicParameterInfo": {"name": "", "description": "", "type": "INT"},
    "CameraDescription": {"serial": "", "product": "", "manufacturer": "", "vid": 0, "pid": 0,
                          "interface_type": "USB", "firmware_version": ""},
    "Event2D": {"x": 0, "y": 0, "polarity": 0, "timestamp": 0},
    "EventTriggerIn": {"id": 0, "polarity": 0, "timestamp": 0},
    "EvCameraStatisticInfo": {"bandwidth_byte": 0, "events_count": 0},
    "EvFileInfo": {"start_timestamp": 0, "end_timestamp": 0, "max_events": 0, "width": 0, "height": 0,
                   "serial_number": ""},
}


@pytest.mark.parametrize("name", DEFAULTS)
def test_default_records_and_property_order(qc, name):
    record = getattr(qc, name)()
    properties = [k for k, v in vars(getattr(qc, name)).items() if isinstance(v, property)]
    assert properties == list(DEFAULTS[name])
    for field, value in DEFAULTS[name].items():
        got = getattr(record, field)
        assert (got.name if hasattr(got, "name") and not isinstance(got, str) else got) == value
    assert not hasattr(qc.EvFileInfo(), "date")


def test_constructors_with_arguments(qc):
    e = qc.Event2D(3, 4, 1, 1000)
    assert (e.x, e.y, e.polarity, e.timestamp) == (3, 4, 1, 1000)
    t = qc.EventTriggerIn(1, 0, 5)
    assert (t.id, t.polarity, t.timestamp) == (1, 0, 5)
    t = qc.EventTriggerIn(polarity=1, timestamp=7, id=-2)
    assert (t.id, t.polarity, t.timestamp) == (-2, 1, 7)
    s = qc.EvCameraStatisticInfo(10, 2)
    assert (s.bandwidth_byte, s.events_count) == (10, 2)
    e = qc.Event2D(x=65535, y=0, polarity=255, timestamp=2**64 - 1)
    assert (e.x, e.polarity, e.timestamp) == (65535, 255, 2**64 - 1)


@pytest.mark.parametrize("make,field,value", [
    ("Event2D()", "x", 65536),
    ("Event2D()", "x", -1),
    ("Event2D()", "y", 1.0),
    ("Event2D()", "polarity", 256),
    ("Event2D()", "timestamp", 2**64),
    ("EventTriggerIn()", "id", 32768),
    ("EventTriggerIn()", "polarity", -32769),
    ("EvCameraStatisticInfo()", "events_count", -1),
    ("CameraDescription()", "vid", 65536),
    ("CameraDescription()", "interface_type", 0),
    ("ToolInfo()", "tool_type", 3),
    ("ToolInfo()", "tool_name", 3),
    ("BasicParameterInfo()", "type", "a ToolType member"),
])
def test_refused_assignment_keeps_the_old_value(qc, make, field, value):
    record = eval("qc." + make)
    if value == "a ToolType member":
        value = qc.ToolType.TOOL_BIAS
    before = getattr(record, field)
    with pytest.raises(TypeError):
        setattr(record, field, value)
    assert getattr(record, field) == before


@pytest.mark.parametrize("args", [(65536, 0, 0, 0), (0, -1, 0, 0), (0, 0, 256, 0), (0, 0, 0, -1), (0, 0, 0, 1.5)])
def test_refused_constructor_arguments(qc, args):
    with pytest.raises(TypeError):
        qc.Event2D(*args)


def test_string_properties_take_str_and_bytes(qc):
    d = qc.CameraDescription()
    d.serial = "Zé"
    assert d.serial == "Zé"
    d.product = b"EVK4"
    assert d.product == "EVK4"


def test_parameter_names_is_a_copy(qc):
    info = qc.ToolInfo()
    info.parameter_names.append("x")
    assert info.parameter_names == []
    info.parameter_names = ["a", "b", "c"]
    assert info.parameter_names == ["a", "b", "c"]
    assert repr(info) == "<ToolInfo name='' params=3>"

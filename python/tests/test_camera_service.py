"""EvCameraService over the simulated bus."""

import pytest

METHODS = [
    ("refresh", [], "Refresh the list of connected cameras and return the count"),
    ("list", [], "Get the list of camera descriptions"),
    ("list_cameras", [], "Get the list of camera descriptions"),
    ("open", ["serial"], "Open a camera by its serial number and return ICamera"),
]


def test_methods_names_keywords_and_docstrings(qc):
    declared = [k for k in vars(qc.EvCameraService) if not k.startswith("_")]
    assert declared == [name for name, _, _ in METHODS]
    for name, keywords, doc in METHODS:
        signature, _, docstring = getattr(qc.EvCameraService, name).__doc__.partition("\n\n")
        assert docstring.strip() == doc, name
        for keyword in keywords:
            assert keyword + ":" in signature
    assert "-> quorvix_core.ICamera" in qc.EvCameraService.open.__doc__


def test_list_open_and_identity(qc, sim, camera_bus):
    service, camera, _ = camera_bus
    serials = [d.serial for d in service.list()]
    assert serials == ["QVX-PY-0001", "QVX-PY-0002"]
    assert [d.serial for d in service.list_cameras()] == serials
    assert all(isinstance(d, qc.CameraDescription) for d in service.list())
    assert service.refresh() == 2
    assert service.open("QVX-NOT-THERE") is None
    assert service.open(serial="QVX-PY-0001") is camera
    sim.add_camera("QVX-PY-0000")
    assert [d.serial for d in service.list()][0] == "QVX-PY-0000"   # listing refreshes first
    with pytest.raises(TypeError):
        service.open(None)

"""Library messages that are not UTF-8 reach Python as the library's exception."""

import pytest


def test_config_parse_error_on_a_byte_that_is_not_utf8(qc, camera_bus, tmp_path):
    _, camera, _ = camera_bus
    for name, content in [("latin1.json", b'{"ROI": \xe9}'), ("cut.json", b'{"ROI\xff\xfe": 1'),
                          ("lead.json", b"\xc3")]:
        bad = tmp_path / name
        bad.write_bytes(content)
        with pytest.raises(RuntimeError) as raised:
            camera.import_camera_config(str(bad))
        assert "parse error" in str(raised.value), name
    # Valid text keeps its own wording.
    plain = tmp_path / "plain.json"
    plain.write_text("{ not json")
    with pytest.raises(RuntimeError, match="parse error"):
        camera.import_camera_config(str(plain))

"""Shows a camera's sensor tools and their parameters, changes a bias, and
saves the whole configuration to a JSON file and loads it back.

    python3.12 tools_and_config.py <serial> <config.json>
"""
import sys

import quorvix_core as qc


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[2]
    camera = qc.EvCameraService().open(sys.argv[1])
    if camera is None:
        print(f"cannot open camera {sys.argv[1]}", file=sys.stderr)
        return 1

    # Every tool describes itself and its named, typed parameters.
    for tool in camera.get_tools_info():
        print(f"{tool.tool_name}: {' '.join(tool.parameter_names)}")

    # Parameters are read and written by name; the tool checks the value.
    biases = camera.get_tool(qc.ToolType.TOOL_BIAS)
    before = biases.get_param_int("bias_diff_on")
    if before is None or not biases.set_param_int("bias_diff_on", before + 10):
        print("cannot change bias_diff_on", file=sys.stderr)
        return 1
    print(f"bias_diff_on: {before} -> {biases.get_param_int('bias_diff_on')}")

    # The configuration file holds every parameter of every tool.
    if not camera.export_camera_config(path) or not camera.import_camera_config(path):
        print(f"cannot save or load {path}", file=sys.stderr)
        return 1
    print(f"configuration saved to {path} and loaded back")
    camera.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

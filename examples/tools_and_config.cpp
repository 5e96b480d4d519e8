// Shows a camera's sensor tools and their parameters, changes a bias, and
// saves the whole configuration to a JSON file and loads it back.
//
//   tools_and_config <serial> <config.json>
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <serial> <config.json>\n", argv[0]);
        return 2;
    }
    quorvix::EvCameraService service;
    std::shared_ptr<quorvix::ICamera> camera = service.open(argv[1]);
    if (!camera) {
        std::fprintf(stderr, "cannot open camera %s\n", argv[1]);
        return 1;
    }

    // Every tool describes itself and its named, typed parameters.
    for (const quorvix::ToolInfo& tool : camera->getToolsInfo()) {
        std::printf("%s:", tool.tool_name.c_str());
        for (const std::string& name : tool.parameter_names) std::printf(" %s", name.c_str());
        std::printf("\n");
    }

    // Parameters are read and written by name; the tool checks the value.
    std::shared_ptr<quorvix::CameraTool> biases = camera->getTool(quorvix::ToolType::TOOL_BIAS);
    int diff_on = 0;
    if (!biases || !biases->getParam("bias_diff_on", diff_on) || !biases->setParam("bias_diff_on", diff_on + 10)) {
        std::fprintf(stderr, "cannot change bias_diff_on\n");
        return 1;
    }
    int now = 0;
    biases->getParam("bias_diff_on", now);
    std::printf("bias_diff_on: %d -> %d\n", diff_on, now);

    // The configuration file holds every parameter of every tool.
    if (!camera->exportCameraConfig(argv[2]) || !camera->importCameraConfig(argv[2])) {
        std::fprintf(stderr, "cannot save or load %s\n", argv[2]);
        return 1;
    }
    std::printf("configuration saved to %s and loaded back\n", argv[2]);
    camera->close();
    return 0;
}

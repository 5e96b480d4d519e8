/*
 * Presents six IMX636/646 bias registers as integer parameters that hold offsets from baseline
 * codes rather than raw codes. The constructor registers one parameter per BIAS_DEFS entry, builds
 * each register path from the tool path and the entry name, then reads each register once to
 * record its 8-bit baseline. Reads turn the live code into an offset, and writes add the offset
 * back to the baseline and write the code with a fixed upper pattern.
 */
#include <quorvix/hal/tools/biases/imx636_biases.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/register/register_controller.h>

namespace quorvix {

namespace {
// single_transfer 1 and the fixed Reserved_27_8 pattern above the 8-bit code.
constexpr uint32_t kBiasRegisterPattern = 0x11A10000;
constexpr int32_t kMaxBiasCode = 0xFF;
}  // namespace

// Each entry's min and max bound the offset, not the code: bias_diff accepts -25 to 23 around its
// baseline.
const std::array<Imx636Biases::BiasDef, Imx636Biases::kBiasCount> Imx636Biases::BIAS_DEFS = {{
    {"bias_fo", "FO bias", -20, 0},
    {"bias_hpf", "HPF bias", 0, 120},
    {"bias_diff_on", "DIFF_ON bias", -80, 145},
    {"bias_diff", "DIFF bias", -25, 23},
    {"bias_diff_off", "DIFF_OFF bias", -30, 200},
    {"bias_refr", "REFR bias", -20, 235},
}};

Imx636Biases::Imx636Biases(std::shared_ptr<RegisterController> controller)
    : CameraToolRegister("bias/", std::move(controller)) {
    for (size_t i = 0; i < kBiasCount; ++i) {
        const BiasDef& def = BIAS_DEFS[i];
        // Registered in BIAS_DEFS order, so parameter index i is bias i in register_names and
        // baselines too; the IntSpec default of 0 makes the cached value start at no offset.
        registerParam({def.name, static_cast<uint8_t>(ToolParameterType::INT), def.description, "%",
                       IntSpec{def.min, def.max, 0}});
        register_names[i] = tool_path + def.name;
    }
    readBaselines();
}

Imx636Biases::~Imx636Biases() = default;

void Imx636Biases::readBaselines() {
    for (size_t i = 0; i < kBiasCount; ++i) {
        uint32_t value = 0;
        if (!register_controller->readRegister(register_names[i], value)) {
            Logger::Instance().error(__FILE__, __LINE__, "Failed to read baseline register: %s",
                                     register_names[i].c_str());
        }
        // Only the low 8 bits are the code; if the read fails value stays 0, so that baseline
        // becomes 0.
        baselines[i] = static_cast<int32_t>(value & 0xFF);
    }
}

bool Imx636Biases::onParamRead(uint8_t index, ParamValue& value) const {
    if (index >= kBiasCount) return false;
    uint32_t raw = 0;
    if (!register_controller->readRegister(register_names[index], raw)) return false;
    // Example: raw 0x11A10090 gives code 144, and with baseline 145 the reported offset is -1.
    value = static_cast<int>(raw & 0xFF) - baselines[index];
    return true;
}

bool Imx636Biases::onParamChanged(uint8_t index, const ParamValue&, const ParamValue& new_value) {
    if (index >= kBiasCount) return false;
    const int* offset = std::get_if<int>(&new_value);
    if (offset == nullptr) return false;
    // Baselines lie in 0..255 and offsets within their ranges, so this cannot overflow.
    const int32_t code = baselines[index] + *offset;
    // Example: baseline 250 plus offset 10 gives 260, which is refused and leaves the register
    // unchanged.
    if (code < 0 || code > kMaxBiasCode) {
        // Outside the 8-bit field the code would spill into the fixed upper bits.
        Logger::Instance().error(__FILE__, __LINE__,
                                 "Bias %s: offset %d from baseline %d gives code %d, outside 0 to 255; not written",
                                 BIAS_DEFS[index].name, *offset, baselines[index], code);
        return false;
    }
    // Example: code 144 (0x90) is written as 0x11A10090.
    const uint32_t register_value = static_cast<uint32_t>(code) | kBiasRegisterPattern;
    return register_controller->writeRegister(register_names[index], register_value);
}

bool Imx636Biases::getParamInfo(std::string name, IntParameterInfo& info) {
    const std::optional<uint8_t> index = findParamIndex(name);
    if (!index || *index >= kBiasCount) return false;
    const IntSpec& limits = std::get<IntSpec>(descriptors()[*index].spec);
    info.min = limits.min;
    info.max = limits.max;
    info.default_value = baselines[*index];
    info.unit = "%";
    return true;
}

// Every bias is an integer, so the other kinds report nothing.
bool Imx636Biases::getParamInfo(std::string, FloatParameterInfo&) { return false; }
bool Imx636Biases::getParamInfo(std::string, BoolParameterInfo&) { return false; }
bool Imx636Biases::getParamInfo(std::string, EnumParameterInfo&) { return false; }
bool Imx636Biases::getParamInfo(std::string, StringParameterInfo&) { return false; }

std::map<std::string, BasicParameterInfo> Imx636Biases::getAllParamInfo() {
    std::map<std::string, BasicParameterInfo> result;
    for (const ParamDescriptor& descriptor : descriptors()) {
        result[descriptor.name] = {descriptor.name, descriptor.description, ToolParameterType::INT};
    }
    return result;
}

ToolInfo Imx636Biases::getToolInfo() const {
    return {ToolType::TOOL_BIAS,
            "Biases",
            {"bias_fo", "bias_hpf", "bias_diff_on", "bias_diff", "bias_diff_off", "bias_refr"},
            "Biases of IMX636/646 sensor"};
}

}  // namespace quorvix

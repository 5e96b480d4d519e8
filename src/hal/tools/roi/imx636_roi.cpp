/*
 * Exposes a region-of-interest tool whose six parameters are kept as descriptors with typed specs,
 * their current values in param_values. The getParamInfo overloads copy a descriptor's limits into
 * the caller's record when name and type match. onParamChanged turns a change into register
 * writes. An enable change runs the enable sequence. A geometry change is checked against the
 * sensor size and written as a window, followed by the enable sequence when ROI is on.
 * Construction ends by setting every column and row mask to enable.
 */
#include <quorvix/hal/tools/roi/imx636_roi.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/func_utils.h>
#include <quorvix/hal/register/register_controller.h>

#include <chrono>
#include <utility>
#include <variant>

namespace quorvix {

namespace {

// Parameter positions; they must follow the order of the registerParam calls in the constructor,
// since onParamChanged and param_values are indexed by them.
enum Index : uint8_t { kEnable = 0, kMode = 1, kX = 2, kY = 3, kWidthIndex = 4, kHeightIndex = 5 };

// Counts of column and row mask registers, numbered from 0, that resetToFullRoi sets.
constexpr int kColumnMasks = 40;
constexpr int kRowMasks = 23;

// The sensor confirms a window within microseconds; the bound only keeps a
// sensor that never answers (or a closed link) from holding the caller.
constexpr int kMaxWindowDoneReads = 1000;
// The loop in writeROI stops at whichever of these two bounds is reached first.
constexpr std::chrono::milliseconds kMaxWindowDoneWait{1000};

// Returns null when the name is unknown, when its stored type differs from the one asked for, or
// when the spec variant holds another alternative.
template <class Spec>
const Spec* specOf(const CameraTool& tool, const std::string& name, ToolParameterType type) {
    const std::optional<uint8_t> index = tool.findParamIndex(name);
    if (!index) return nullptr;
    const ParamDescriptor& descriptor = tool.descriptors()[*index];
    if (descriptor.type != static_cast<uint8_t>(type)) return nullptr;
    return std::get_if<Spec>(&descriptor.spec);
}

// Copies min, max, default and unit; the second findParamIndex is dereferenced without a check and
// is reached only after specOf has found the same name.
template <class Spec, class Record>
bool copyLimits(const CameraTool& tool, const std::string& name, ToolParameterType type, Record& info) {
    const Spec* spec = specOf<Spec>(tool, name, type);
    if (spec == nullptr) return false;
    info.min = spec->min;
    info.max = spec->max;
    info.default_value = spec->default_value;
    info.unit = tool.descriptors()[*tool.findParamIndex(name)].unit;
    return true;
}

}  // namespace

// Coordinates range from 0 to the sensor size, and width and height default to the full sensor, so
// the default window covers everything.
Imx636ROI::Imx636ROI(std::shared_ptr<RegisterController> controller)
    : CameraToolRegister("roi/", std::move(controller)) {
    const auto intType = static_cast<uint8_t>(ToolParameterType::INT);
    registerParam({"enable", static_cast<uint8_t>(ToolParameterType::BOOL), "Set whether ROI is enabled", "",
                   BoolSpec{false}});
    registerParam({"mode", static_cast<uint8_t>(ToolParameterType::ENUM), "Set ROI mode.", "",
                   EnumSpec{{"ROI", "RONI"}, "ROI"}});
    registerParam({"x", intType, "Set ROI x.", "pixel", IntSpec{0, kWidth, 0}});
    registerParam({"y", intType, "Set ROI y.", "pixel", IntSpec{0, kHeight, 0}});
    registerParam({"width", intType, "Set ROI width.", "pixel", IntSpec{0, kWidth, kWidth}});
    registerParam({"height", intType, "Set ROI height.", "pixel", IntSpec{0, kHeight, kHeight}});
    resetToFullRoi();
}

Imx636ROI::~Imx636ROI() = default;

ToolInfo Imx636ROI::getToolInfo() const {
    return {ToolType::TOOL_ROI, "ROI", {"enable", "mode", "x", "y", "width", "height"}, "ROI of IMX636/646 sensor"};
}

std::map<std::string, BasicParameterInfo> Imx636ROI::getAllParamInfo() {
    std::map<std::string, BasicParameterInfo> result;
    for (const ParamDescriptor& descriptor : descriptors()) {
        result[descriptor.name] = {descriptor.name, descriptor.description,
                                   static_cast<ToolParameterType>(descriptor.type)};
    }
    return result;
}

bool Imx636ROI::getParamInfo(std::string name, IntParameterInfo& info) {
    return copyLimits<IntSpec>(*this, name, ToolParameterType::INT, info);
}

bool Imx636ROI::getParamInfo(std::string name, FloatParameterInfo& info) {
    return copyLimits<FloatSpec>(*this, name, ToolParameterType::FLOAT, info);
}

// Bool, enum and string specs carry no min or max, so only their defaults, and for enums the
// options, are copied.
bool Imx636ROI::getParamInfo(std::string name, BoolParameterInfo& info) {
    const BoolSpec* spec = specOf<BoolSpec>(*this, name, ToolParameterType::BOOL);
    if (spec == nullptr) return false;
    info.default_value = spec->default_value;
    return true;
}

bool Imx636ROI::getParamInfo(std::string name, EnumParameterInfo& info) {
    const EnumSpec* spec = specOf<EnumSpec>(*this, name, ToolParameterType::ENUM);
    if (spec == nullptr) return false;
    info.values = spec->options;
    info.default_value = spec->default_value;
    return true;
}

bool Imx636ROI::getParamInfo(std::string name, StringParameterInfo& info) {
    const StringSpec* spec = specOf<StringSpec>(*this, name, ToolParameterType::STRING);
    if (spec == nullptr) return false;
    info.default_value = spec->default_value;
    return true;
}

// Returning false refuses the change. A mode change is only checked here and writes nothing; it
// reaches the registers at the next enable or geometry change.
bool Imx636ROI::onParamChanged(uint8_t index, const ParamValue& /*old_value*/, const ParamValue& new_value) {
    switch (index) {
        case kEnable:
            writeEnableRegisters(std::get<bool>(new_value));
            return true;
        case kMode: {
            const std::string& mode = std::get<std::string>(new_value);
            return mode == "ROI" || mode == "RONI";
        }
        case kX:
        case kY:
        case kWidthIndex:
        case kHeightIndex: {
            // All four values are checked together, so one change can be refused because of
            // another field, e.g. x raised while width still spans the full sensor.
            if (!isRoiFeasible(std::get<int>(param_values[kX]), std::get<int>(param_values[kY]),
                               std::get<int>(param_values[kWidthIndex]), std::get<int>(param_values[kHeightIndex]))) {
                return false;
            }
            // A window the sensor did not confirm is logged there; the enable
            // sequence below still runs and the change stands.
            writeROI();
            // The enable sequence is rerun only when ROI is enabled; it ends by writing
            // roi_master_en and roi_win_done back to 0 after the window write set roi_master_en.
            if (std::get<bool>(param_values[kEnable])) writeEnableRegisters(true);
            return true;
        }
        default:
            return false;
    }
}

// Rejects negative origins, empty sizes and windows that pass the sensor edge. Example: x = 10
// with width = kWidth − 9 ends at kWidth + 1 and is refused; width = kWidth − 10 fits exactly.
bool Imx636ROI::isRoiFeasible(int x, int y, int width, int height) {
    Logger& log = Logger::Instance();
    if (x < 0 || y < 0) {
        log.error(__FILE__, __LINE__, "Error: x and y must be non-negative.");
        return false;
    }
    if (width < 1 || height < 1) {
        log.error(__FILE__, __LINE__, "Error: width and height must be positive.");
        return false;
    }
    // Widened: the sum of two large ints must not wrap into the array.
    if (int64_t{x} + width > kWidth || int64_t{y} + height > kHeight) {
        log.error(__FILE__, __LINE__, "Error: ROI window exceeds sensor boundaries.");
        return false;
    }
    return true;
}

// Register names here carry no tool_path prefix, unlike the mask registers. td_roi_roni_n_en is 1
// in ROI mode and 0 in RONI mode; enable and disable run the same writes, differing only in
// roi_td_en.
void Imx636ROI::writeEnableRegisters(bool enable) {
    RegisterController& registers = *register_controller;
    const bool roi_mode = std::get<std::string>(param_values[kMode]) == "ROI";
    registers.writeRegisterField("roi_ctrl", "roi_td_en", enable ? 1 : 0);
    registers.writeRegisterField("roi_ctrl", "td_roi_roni_n_en", roi_mode ? 1 : 0);
    registers.writeRegisterField("roi_ctrl", "px_td_rstn", 1);
    registers.writeRegisterField("roi_ctrl", "roi_td_shadow_trigger", 1);
    registers.writeRegisterField("roi_win_ctrl", "roi_master_en", 0);
    registers.writeRegisterField("roi_win_ctrl", "roi_win_done", 0);
}

// In RONI mode no window is written and the call reports success. The end corner is start plus
// size: x = 100 with width = 50 writes end x 150.
bool Imx636ROI::writeROI() {
    if (std::get<std::string>(param_values[kMode]) != "ROI") return true;
    const auto x = static_cast<uint32_t>(std::get<int>(param_values[kX]));
    const auto y = static_cast<uint32_t>(std::get<int>(param_values[kY]));
    const auto width = static_cast<uint32_t>(std::get<int>(param_values[kWidthIndex]));
    const auto height = static_cast<uint32_t>(std::get<int>(param_values[kHeightIndex]));

    RegisterController& registers = *register_controller;
    registers.writeRegisterField("roi_win_start_addr", "roi_win_start_x", x);
    registers.writeRegisterField("roi_win_start_addr", "roi_win_start_y", y);
    registers.writeRegisterField("roi_win_end_addr", "roi_win_end_x", x + width);
    registers.writeRegisterField("roi_win_end_addr", "roi_win_end_y", y + height);
    registers.writeRegisterField("roi_win_ctrl", "roi_master_en", 1);

    const auto deadline = std::chrono::steady_clock::now() + kMaxWindowDoneWait;
    for (int reads = 0; reads < kMaxWindowDoneReads; ++reads) {
        uint32_t done = 0;
        // Success is a read call returning 1; the clock check ends the wait early once the
        // deadline passes, before kMaxWindowDoneReads is reached.
        if (registers.readRegisterField("roi_win_ctrl", "roi_win_done", done) == 1) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    Logger::Instance().error(__FILE__, __LINE__, "ROI window not confirmed by the sensor");
    return false;
}

// Writes the alias "enable" to the "effective" field of each column and row mask register under
// tool_path.
void Imx636ROI::resetToFullRoi() {
    for (int i = 0; i < kColumnMasks; ++i) {
        register_controller->writeRegisterFieldByAlias(tool_path + "td_roi_x" + intToString(i, 2), "effective",
                                                       "enable");
    }
    for (int i = 0; i < kRowMasks; ++i) {
        register_controller->writeRegisterFieldByAlias(tool_path + "td_roi_y" + intToString(i, 2), "effective",
                                                       "enable");
    }
}

}  // namespace quorvix

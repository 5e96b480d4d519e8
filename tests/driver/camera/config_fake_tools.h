/*
 * Fake camera tools for configuration tests, each wrapped in JournalledTool, which catches the
 * four typed setParam overloads, appends "Tool.name kind value" to a Journal shared through a
 * shared_ptr, and only then passes the call to the real base. WindowTool keeps its parameters as
 * registered descriptors and checks x plus width in onParamChanged. BandTool, FaultyTool and
 * LabelTool keep getter and setter lambdas in param_map that read and write their own fields. A
 * test builds one Journal, hands it to every tool, and reads its lines afterwards to see which
 * sets reached which tool, in order.
 */
#pragma once

// Tools for configuration-file tests, one of each kind the library has: a
// descriptor-store tool and a getter/setter tool, each with a pair of
// parameters that depend on each other, plus a tool whose accessors fail and
// one without exported parameters. Every typed setParam that reaches a tool is
// written to a journal shared by the camera's tools, as "Tool.name kind value".
#include <quorvix/hal/tools/camera_tool.h>
#include <quorvix/hal/tools/camera_tool_private.h>
#include <quorvix/hal/tools/tool_info.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvix::test {

using Journal = std::vector<std::string>;

// The using-declaration keeps Base's other setParam overloads visible, which declaring these four
// would otherwise hide.
template <class Base>
class JournalledTool : public Base {
public:
    using Base::setParam;

    // The line is written before Base::setParam runs, so a set the base refuses still leaves its
    // entry.
    bool setParam(std::string name, const int& value) override {
        note(name, "int", std::to_string(value));
        return Base::setParam(name, value);
    }
    bool setParam(std::string name, const float& value) override {
        char text[32];
        // With %.9g, 0.1f is written as 0.100000001 and 50.0f as 50.
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
        note(name, "float", text);
        return Base::setParam(name, value);
    }
    bool setParam(std::string name, const bool& value) override {
        note(name, "bool", value ? "true" : "false");
        return Base::setParam(name, value);
    }
    bool setParam(std::string name, const std::string& value) override {
        note(name, "string", value);
        return Base::setParam(name, value);
    }

protected:
    // Protected, so only the concrete tools construct it; arguments after the journal go to Base's
    // constructor, as "window/" here or "band/" with nullptr below.
    template <class... Args>
    JournalledTool(std::string tool_name, std::shared_ptr<Journal> journal, Args&&... args)
        : Base(std::forward<Args>(args)...), tool_name_(std::move(tool_name)), journal_(std::move(journal)) {}

    std::string tool_name_;

private:
    void note(const std::string& name, const char* kind, const std::string& value) {
        // journal_ is dereferenced unguarded on every typed set, so each tool needs a non-null
        // journal.
        journal_->push_back(tool_name_ + "." + name + " " + kind + " " + value);
    }

    std::shared_ptr<Journal> journal_;
};

// A window on a 1280-pixel line, on the descriptor store: x + width must fit.
class WindowTool : public JournalledTool<CameraTool> {
public:
    // reported_type only changes what getToolInfo reports; the default is TOOL_ROI.
    explicit WindowTool(std::shared_ptr<Journal> journal, ToolType reported_type = ToolType::TOOL_ROI)
        : JournalledTool("Window", std::move(journal), "window/"), reported_type_(reported_type) {
        // Registration order matters: onParamChanged reads slots 0 and 1 as x and width, so a
        // parameter registered before them would break that check.
        registerParam({"x", static_cast<uint8_t>(ToolParameterType::INT), "first column", "px", IntSpec{0, 1279, 0}});
        registerParam({"width", static_cast<uint8_t>(ToolParameterType::INT), "columns", "px", IntSpec{1, 1280, 640}});
        registerParam({"gain", static_cast<uint8_t>(ToolParameterType::FLOAT), "gain", "", FloatSpec{0.0f, 8.0f, 0.1f}});
        registerParam({"enable", static_cast<uint8_t>(ToolParameterType::BOOL), "on", "", BoolSpec{false}});
        registerParam({"mode", static_cast<uint8_t>(ToolParameterType::ENUM), "kept or dropped", "",
                       EnumSpec{{"ROI", "RONI"}, "ROI"}});
    }

    ToolInfo getToolInfo() const override {
        std::vector<std::string> names;
        for (const ParamDescriptor& d : descriptors()) names.push_back(d.name);
        return {reported_type_, "Window", names, "a window of columns"};
    }
    // Built from descriptors alone; the typed getParamInfo overloads below all return false, so
    // callers get names, descriptions and types but no ranges.
    std::map<std::string, BasicParameterInfo> getAllParamInfo() override {
        std::map<std::string, BasicParameterInfo> result;
        for (const ParamDescriptor& d : descriptors()) {
            result[d.name] = {d.name, d.description, static_cast<ToolParameterType>(d.type)};
        }
        return result;
    }
    bool getParamInfo(std::string, IntParameterInfo&) override { return false; }
    bool getParamInfo(std::string, FloatParameterInfo&) override { return false; }
    bool getParamInfo(std::string, BoolParameterInfo&) override { return false; }
    bool getParamInfo(std::string, EnumParameterInfo&) override { return false; }
    bool getParamInfo(std::string, StringParameterInfo&) override { return false; }

    // Ignores both values passed and sums the stored x and width: x 700 with width 640 gives 1340,
    // over 1280, so this returns false; x 640 with width 640 gives exactly 1280 and passes.
    bool onParamChanged(uint8_t, const ParamValue&, const ParamValue&) override {
        return std::get<int>(param_values[0]) + std::get<int>(param_values[1]) <= 1280;
    }

private:
    ToolType reported_type_;
};

// A frequency band served by getters and setters: low must stay below high.
class BandTool : public JournalledTool<CameraToolRegisterWithCallback> {
public:
    // Every accessor lambda captures this, so a copy or move of the tool would leave them reading
    // and writing the original's fields.
    explicit BandTool(std::shared_ptr<Journal> journal)
        : JournalledTool("Band", std::move(journal), "band/", nullptr) {
        // low's setter takes only v < high and high's only v > low, so set order matters: from
        // 400/520, reaching 60/100 works low first (60 < 520, then 100 > 60) but fails high first
        // (100 is not above 400).
        add({"low_frequency", "lower edge", ToolParameterType::INT,
             IntParameterInfo{50, 520, 50, "Hz", [this](int& v) { return read(low, v); },
                              [this](int v) { return v < high ? write(low, v) : false; }}});
        add({"high_frequency", "upper edge", ToolParameterType::INT,
             IntParameterInfo{50, 520, 520, "Hz", [this](int& v) { return read(high, v); },
                              [this](int v) { return v > low ? write(high, v) : false; }}});
        // Unlike the edges, duty checks its own bounds: 100.5 is refused, 0 and 100 pass.
        add({"duty_cycle", "duty cycle", ToolParameterType::FLOAT,
             FloatParameterInfo{0.0f, 100.0f, 50.0f, "%", [this](float& v) { return read(duty, v); },
                                [this](float v) { return v >= 0.0f && v <= 100.0f ? write(duty, v) : false; }}});
        add({"enable", "on", ToolParameterType::BOOL,
             BoolParameterInfo{false, [this](bool& v) { return read(enabled, v); },
                               [this](bool v) { return write(enabled, v); }}});
        add({"filter_mode", "band cut or pass", ToolParameterType::ENUM,
             EnumParameterInfo{{"Band cut", "Band pass"}, "Band cut", [this](std::string& v) { return read(mode, v); },
                               [this](std::string v) { return write(mode, std::move(v)); }}});
    }

    ToolInfo getToolInfo() const override {
        return {ToolType::TOOL_ANTI_FLICKER, "Band", {}, "a frequency band"};
    }

    // Free access for tests that put the tool into a state.
    int low = 50;
    // Assigning these fields skips both the setters' checks and the journal, so a test can build
    // states no setParam reaches, such as low above high.
    int high = 520;
    float duty = 50.0f;
    bool enabled = false;
    std::string mode = "Band cut";

private:
    void add(FullParameterInfo info) { param_map.emplace(info.name, std::move(info)); }
    // Both helpers always return true; a refusal comes only from the check in the setter lambda.
    template <class T, class U>
    static bool read(const T& field, U& out) {
        out = field;
        return true;
    }
    template <class T, class U>
    static bool write(T& field, U value) {
        field = std::move(value);
        return true;
    }
};

// A tool that has lost a register: one value cannot be read (its getter
// fails) and one cannot be set (its setter throws, as a missing register does).
class FaultyTool : public JournalledTool<CameraToolRegisterWithCallback> {
public:
    explicit FaultyTool(std::shared_ptr<Journal> journal)
        : JournalledTool("Faulty", std::move(journal), "faulty/", nullptr) {
        // Reads always fail while sets always succeed, so the value can be written but never
        // reported.
        param_map.emplace("unreadable", FullParameterInfo{"unreadable", "", ToolParameterType::INT,
                                                          IntParameterInfo{0, 9, 0, "", [](int&) { return false; },
                                                                           [](int) { return true; }}});
        // Reads answer true, but every set throws std::runtime_error; the journal line is written
        // before Base::setParam, so it is recorded even when that call throws.
        param_map.emplace("throwing", FullParameterInfo{"throwing", "", ToolParameterType::BOOL,
                                                        BoolParameterInfo{true,
                                                                          [](bool& v) {
                                                                              v = true;
                                                                              return true;
                                                                          },
                                                                          [](bool) -> bool {
                                                                              throw std::runtime_error(
                                                                                  "RegisterController: Register not "
                                                                                  "found");
                                                                          }}});
    }

    ToolInfo getToolInfo() const override { return {ToolType::TOOL_SYNC, "Faulty", {}, "a tool with a lost register"}; }
};

// A tool with a STRING parameter only, which the file never holds.
class LabelTool : public JournalledTool<CameraToolRegisterWithCallback> {
public:
    explicit LabelTool(std::shared_ptr<Journal> journal)
        : JournalledTool("Label", std::move(journal), "label/", nullptr) {
        // The setter accepts any string, empty included, and the getter returns whatever the
        // public text field holds.
        param_map.emplace("text", FullParameterInfo{"text", "", ToolParameterType::STRING,
                                                    StringParameterInfo{"", [this](std::string& v) {
                                                                            v = text;
                                                                            return true;
                                                                        },
                                                                        [this](std::string v) {
                                                                            text = std::move(v);
                                                                            return true;
                                                                        }}});
    }

    ToolInfo getToolInfo() const override { return {ToolType::TOOL_TRIGGER_IN, "Label", {}, "a free text"}; }

    std::string text = "front";
};

}  // namespace quorvix::test

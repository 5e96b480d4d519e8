#pragma once

#include <quorvix/hal/register/register_controller.h>

#include "hal/register/imx636_register_table.inc"
#include "hal/register/fake_interface.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace quorvix::test {

// A real register controller with the IMX636 table over an in-memory link.
struct ToolRig {
    std::shared_ptr<FakeInterface> link = std::make_shared<FakeInterface>();
    std::shared_ptr<RegisterController> controller = std::make_shared<RegisterController>(
        link, Imx636RegisterInfos, static_cast<uint32_t>(std::size(Imx636RegisterInfos)), "RUVA/IMX636/");

    // Reads and writes since the last clearLog(), as (is write, address) pairs.
    std::vector<std::pair<bool, uint32_t>> exchanges() const {
        std::vector<std::pair<bool, uint32_t>> result;
        for (const auto& e : link->exchanges()) result.emplace_back(e.access == FakeInterface::Access::Write, e.address);
        return result;
    }
};

inline uint32_t bits(uint32_t value, unsigned first, unsigned count) {
    return (value >> first) & ((1u << count) - 1u);
}

}  // namespace quorvix::test

/*
 * Locates the installed udev rule relative to the loaded binary that holds this code, and returns
 * the rule's place under the install prefix; both paths come from build-defined macros.
 */
#include "hal/common/udev_rule.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#if !defined(QUORVIX_UDEV_RULE_FROM_LIBRARY) || !defined(QUORVIX_UDEV_RULE_IN_PREFIX)
#error "the build names the udev rule's installed place (cmake/QuorvixInstall.cmake)"
#endif

namespace quorvix {

std::string installedUdevRule() {
    Dl_info library{};
    // dladdr on this function's own address yields the file of the loaded library or executable
    // that contains it; any failure gives an empty result.
    if (dladdr(reinterpret_cast<void*>(&installedUdevRule), &library) == 0 || library.dli_fname == nullptr) return {};
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(library.dli_fname, error).parent_path();
    if (error) return {};
    // lexically_normal folds steps such as .. without touching the file system; the path is
    // returned only if it names a regular file.
    const std::filesystem::path rule = (folder / QUORVIX_UDEV_RULE_FROM_LIBRARY).lexically_normal();
    return std::filesystem::is_regular_file(rule, error) ? rule.string() : std::string();
}

const char* udevRuleInPrefix() {
    return QUORVIX_UDEV_RULE_IN_PREFIX;
}

}  // namespace quorvix

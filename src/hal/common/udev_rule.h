#pragma once

#include <string>

namespace quorvix {

// The installed udev rule that gives the supported cameras' device nodes to
// their user, found beside the library itself (an installed tree keeps its
// library and its share/ folder at a fixed distance); empty when it is not
// there, as in a build tree. Any thread.
std::string installedUdevRule();

// The rule's place under an install prefix, for a message when it is not found.
const char* udevRuleInPrefix();

}  // namespace quorvix

#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/version.h>
#include <quorvix/base/utility/func_utils.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main() {
    quorvix::Event2D event(1, 2, 1, 42);
    // A call into the library, so that it is linked and loaded, not only its headers read.
    const uint8_t bytes[4] = {0, 0, 0, 42};
    if (event.timestamp != 42 || quorvix::bufToU32BE(bytes) != 42 || std::strcmp(QUORVIX_VERSION, "1.0.0") != 0) {
        return 1;
    }
    std::puts("consumer built against the installed package");
    return 0;
}

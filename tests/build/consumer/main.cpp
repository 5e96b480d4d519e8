#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/version.h>

#include <cstdio>
#include <cstring>

int main() {
    quorvix::Event2D event(1, 2, 1, 42);
    if (event.timestamp != 42 || std::strcmp(QUORVIX_VERSION, "1.0.0") != 0) {
        return 1;
    }
    std::puts("consumer built against the installed package");
    return 0;
}

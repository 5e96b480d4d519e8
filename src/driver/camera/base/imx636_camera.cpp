// The IMX636 camera. Its register table is file-local to this unit and handed to
// the register controller when the camera initialises.
#include "driver/camera/base/imx636_register_table.inc"

#include <iterator>

static_assert(std::size(Imx636RegisterInfos) == 2879, "the IMX636 register table has 2879 entries");

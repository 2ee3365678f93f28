/*
 * Reads the UFS model name from a descriptor file below a fake system root. The first name found
 * is kept for later calls, so the test resets that shared cache at both ends.
 */
#include "board/boardtype.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(BoardStorage, UFSModel)
{
    FakeSysRoot root;
    BoardHardwareInfo rk3576, rk3588;
    rk3576.CPUName = QStringLiteral("rk3576");
    rk3588.CPUName = QStringLiteral("RK3588");
    const std::string file = "/sys/devices/platform/2a2d0000.ufs/string_descriptors/product_name";

    BoardHardwareInfo::resetUFSModelCache();
    EXPECT_EQ(rk3576.getUFSModel(), "") << "no descriptor yet: nothing to keep";
    root.write(file, "  KLUDG4UHGC-B0E1 \n");
    EXPECT_EQ(rk3576.getUFSModel(), "KLUDG4UHGC-B0E1");
    root.write(file, "OTHER\n");
    EXPECT_EQ(rk3576.getUFSModel(), "KLUDG4UHGC-B0E1") << "the first name read stands for the run";
    // The name kept for the RK3576 is not handed out for another SoC.
    EXPECT_EQ(rk3588.getUFSModel(), "UNKNOW");
    BoardHardwareInfo::resetUFSModelCache();
}

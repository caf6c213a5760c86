// The Windows parts of the kit's links that need no peer: port names and refusals.
#include <gtest/gtest.h>

#include "IOLink.h"

namespace {

using namespace halvex_io;

struct PortCase {
    const char* port;
    const char* device; // IO.Serial.Device, "" for none
    const char* expected;
};

class SerialName : public ::testing::TestWithParam<PortCase> {};

TEST_P(SerialName, PortNumberGivesTheWindowsDevice) {
    const PortCase& c = GetParam();
    CConfigData config;
    config.PutStr("IO.Type", "Serial");
    config.PutStr("IO.Serial.Port", c.port);
    if (*c.device) config.PutStr("IO.Serial.Device", c.device);
    LinkSettings s;
    std::string error;
    ASSERT_TRUE(ParseLinkSettings(config, s, error)) << error;
    EXPECT_EQ(s.device, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ports, SerialName,
                         ::testing::Values(PortCase{"1", "", "COM1"}, PortCase{"9", "", "COM9"},
                                           PortCase{"10", "", "COM10"}, PortCase{"255", "", "COM255"},
                                           PortCase{"3", "\\\\.\\CNCA0", "\\\\.\\CNCA0"}));

// Named as the user wrote it; opened through the device namespace whatever the number.
TEST(WinSerial, MissingPortIsRefusedWithItsName) {
    for (const char* name : {"COM233", "com7", "\\\\.\\COM234"}) {
        LinkSettings s;
        s.device = name;
        std::string error;
        EXPECT_EQ(OpenSerialChannel(s, error), nullptr);
        EXPECT_EQ(error.rfind(std::string("cannot open ") + name + ": ", 0), 0u) << error;
    }
}

TEST(WinTcp, UnresolvableHostIsRefusedWithItsName) {
    TcpEndpoint ep;
    ep.host = "no-such-host.invalid";
    ep.port = 502;
    std::string error;
    EXPECT_EQ(OpenTcpChannel(ep, Clock::now() + std::chrono::seconds(3), nullptr, error), nullptr);
    EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos) << error;
}

} // namespace

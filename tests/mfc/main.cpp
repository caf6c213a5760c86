// Test main: one QApplication for the tests; "--no-display-child" runs the settings dialog in a
// process without any display and without an application, and reports what it saw.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

#include "halvex.h"

static int NoDisplayChild() {
    CConfigData config;
    config.PutStr("IO.Type", "Serial");
    CPtrList pages;
    LogCaptureBegin();
    const int result = IOConfigDialog(config, nullptr, "Title", pages);
    const std::vector<std::string> lines = LogCaptureEnd();
    std::printf("result=%d\n", result);
    for (const std::string& l : lines)
        std::printf("line=%s\n", l.c_str());
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--no-display-child") == 0) return NoDisplayChild();
    // Listing the tests needs no application (test discovery runs without the test environment).
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

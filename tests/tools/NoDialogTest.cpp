// The build without a user interface: asked for a picture of the dialog, it says why there is none.
#include "halvex.h"

#include <gtest/gtest.h>

TEST(NoDialog, RenderingIsRefusedWithOneLogLine) {
    CConfigData bag;
    bag.PutStr("IO.Type", "Serial");
    CPtrList pages;
    LogCaptureBegin();
    EXPECT_EQ(IORenderConfigDialog(bag, "Title", pages, 0, "/tmp/never-written.png"), -1);
    EXPECT_EQ(LogCaptureEnd(),
              (std::vector<std::string>{
                  "IORenderConfigDialog: no settings dialog in this build, nothing rendered"}));
    CString v;
    bag.GetStr("IO.Type", v);
    EXPECT_STREQ(v, "Serial");
}

// GoogleTest main of the window tests: GTK is initialised once for the
// process, on the main thread, which the tests use as the window thread.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "UiThread.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "SKIPPED: no display\n");
        return 77;
    }
    patcher::gtk::setUiThread();
    return RUN_ALL_TESTS();
}

// The main of every test program: the module records are registered once,
// before any test runs, as a program's start-up registers them.
#include <gtest/gtest.h>

#include "module/module.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    tavun::module::register_all();
    return RUN_ALL_TESTS();
}

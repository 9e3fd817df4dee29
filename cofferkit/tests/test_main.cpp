/*
 * Starts the test run from a temporary program directory, then runs every registered Google Test.
 */
#include <gtest/gtest.h>

#include "progdir.h"

int main(int argc, char** argv) {
    keytest::RunFromTempProgramDir(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

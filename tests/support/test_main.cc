// Test entry point: a QCoreApplication in a temporary home.

#include "tests/support/run_tests.h"

int main(int argc, char** argv) { return testing_env::RunTests(argc, argv); }

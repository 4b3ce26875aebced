/*
 * Passes argc and argv to runApp and exits with its result.
 */
#include "connect/startup.h"

int main(int argc, char** argv) { return lk::connect::runApp(argc, argv); }

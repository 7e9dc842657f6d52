/*
 * Hands the command line to lib::run, which ends the process itself.
 */
#include "src/lib/run.h"

int main(int argc, char** argv) { lib::run(argc, argv); }

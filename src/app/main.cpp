/*
 * Hands the arguments to lib::run; when it returns, the exit code is 0.
 */
#include "src/app/run.h"

int main(int argc, char** argv) { lib::run(argc, argv); }

/*
 * Entry point: passes the command line to MendraMain and returns its exit status.
 */
#include "driver/run.h"

int main(int argc, char** argv) { return MendraMain(argc, argv); }

/*
 * Hands the process arguments to Main and returns its exit code.
 */
#include "cli/dispatch.h"

int main(int argc, char** argv) { return mirevo::cli::Main(argc, argv); }

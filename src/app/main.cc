/*
 * Hands the arguments to run; test-only switches count only when TAVILON_AUTOMATION is nonzero.
 */
#include "app/run.h"

#ifndef TAVILON_AUTOMATION
#define TAVILON_AUTOMATION 0
#endif

int main(int argc, char** argv) { return tavilon::run(argc, argv, TAVILON_AUTOMATION != 0); }

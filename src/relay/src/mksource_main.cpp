// zourelay_mksource: the sample source writer as a program of its own (the
// same as "zourelay mksource"), for the tests and scripts that call it.
#include "mksource.h"

int main(int argc, char **argv) { return mksourceMain(argc, argv); }

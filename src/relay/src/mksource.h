// mksource.h: the sample source writer's command line, shared by the program
// zourelay_mksource and "zourelay mksource".
#pragma once

// argv[0] is not read; the options start at argv[1]. Answers the exit status.
int mksourceMain(int argc, char **argv);

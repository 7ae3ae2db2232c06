#include "front/entry.h"

#ifdef _WIN32
// The wide entry, so that a dropped file's name arrives whole, whatever
// characters it holds.
int wmain(int argc, wchar_t** argv) { return front::guarded_run(argc, argv); }
#else
int main(int argc, char** argv) { return front::guarded_run(argc, argv); }
#endif

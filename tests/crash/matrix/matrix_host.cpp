// The matrix host built as C++: the C source with the C++ cases.
#include "tests/crash/matrix/matrix_host.c"

/* Builds against the installed header and library, as a C program. */
#include <zdiag.h>

int main(void) { return 0; }

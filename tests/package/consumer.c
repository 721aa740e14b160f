/* Builds against the installed header and library, as a C program, and
** runs: the library must start (its provider installed beside it). */
#include <zdiag.h>

int main(void) {
    int comp = ZDiagRegisterComponent("Consumer");
    if (comp <= 0) return 1;
    ZDIAG_LOG(comp, 1, "from C, line %d", __LINE__);
    if (ZDiagLock() != 0 || ZDiagUnlock() != 0) return 2;
    return 0;
}

// Levels of many components from a level string.
#ifndef ZDIAG_CORE_DIAG_LEVEL_STRING_H
#define ZDIAG_CORE_DIAG_LEVEL_STRING_H

namespace zdiag {

// The work of ZDiagSetLogLevelEx after its prologue: every component from
// id 2 on back to level 1, then the string's levels, `levels` or else the
// first of ZORVAN_DIAG_COMP and ZORVAN_Y8_DIAG that is set. Returns 0.
int diagApplyLevels(const char *levels);

}  // namespace zdiag

#endif

// The component registry and single-component levels: the locked work behind the exported operations.
#ifndef ZDIAG_CORE_DIAG_COMPONENTS_H
#define ZDIAG_CORE_DIAG_COMPONENTS_H

namespace zdiag {

// The id of the first row named `name` without regard to case (0 for
// "Invalid"), or -1.
int getComponent(const char *name);

// The work of ZDiagRegisterComponent and ZDiagSetLogLevel after their
// prologue, for package initialisation to call without coming back to it.
int diagRegister(const char *name);
int diagSetLevel(int id, int level);

}  // namespace zdiag

#endif

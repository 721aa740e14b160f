// Component lookup shared by registration and the level string.
#ifndef ZDIAG_CORE_DIAG_COMPONENTS_H
#define ZDIAG_CORE_DIAG_COMPONENTS_H

namespace zdiag {

// The id of the first row named `name` without regard to case (0 for
// "Invalid"), or -1.
int getComponent(const char *name);

}  // namespace zdiag

#endif

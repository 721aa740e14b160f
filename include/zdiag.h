/* libzdiag: component-tagged, levelled diagnostic logs, status dumps and crash
** reports for server processes. This is the library's one public header; it
** is usable from C and C++. */
#ifndef ZDIAG_H
#define ZDIAG_H

#if defined(ZDIAG_BUILDING_LIBRARY)
#define ZDIAG_API __attribute__((visibility("default")))
#else
#define ZDIAG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZDIAG_H */

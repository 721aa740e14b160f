// One value of the suite's configuration file, named by ZORVAN_CFG.
#ifndef ZDIAG_UTIL_CFG_LOOKUP_H
#define ZDIAG_UTIL_CFG_LOOKUP_H

namespace zdiag {

// The value of `key` in `section` as a new text the caller frees, or null.
// Keys are prefixes, compared without regard to case; the value is the
// rest of the line after the first '=', untrimmed. With `useAlias`, the key
// is looked up through the section's "alias<N>=key" lines as "mapping<N>".
char *UtilGetCfgValue(const char *section, const char *key, int useAlias);

}  // namespace zdiag

#endif

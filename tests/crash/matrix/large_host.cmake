# Writes OUT: the large generated code, blank lines, then the matrix host's
# source HOST, whose lines so lie past 65535 as an amalgamation's do.
file(READ ${HOST} host)
string(REPEAT "\n" 70000 blank)
file(WRITE ${OUT} "/* generated from matrix_host.c */\n#include \"tests/crash/matrix/matrix_large.h\"\n${blank}${host}")

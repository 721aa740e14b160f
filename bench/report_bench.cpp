// Measures every row of the performance table in one run and prints it as Markdown.
#include <stdio.h>
#include <string.h>

#include "bench/scenarios.h"

namespace zdiag::bench {

std::string fmtMs(double ms) {
    char text[32];
    snprintf(text, sizeof text, ms < 1 ? "%.3f ms" : "%.1f ms", ms);
    return text;
}

}  // namespace zdiag::bench

int main(int argc, char **argv) {
    using namespace zdiag::bench;
    const char *only = argc > 1 ? argv[1] : "";  // crash, dump, dwarf, log or reporter: one group of rows
    Table table;
    printf("| row | libzdiag | peer | goal |\n|---|---|---|---|\n");
    if (!*only || strcmp(only, "crash") == 0) crashRow(table);
    if (!*only || strcmp(only, "dump") == 0) dumpRows(table);
    if (!*only || strcmp(only, "dwarf") == 0) largeDwarfRow(table);
    if (!*only || strcmp(only, "log") == 0) loggingRows(table);
    if (!*only || strcmp(only, "reporter") == 0) reporterRows(table);
    return 0;
}

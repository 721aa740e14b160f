// The bench's rows: each scenario measures one row of the table and adds it.
#ifndef ZDIAG_BENCH_SCENARIOS_H
#define ZDIAG_BENCH_SCENARIOS_H

#include <stdio.h>

#include <string>
#include <vector>

namespace zdiag::bench {

class Table {
public:
    void row(const std::string &what, const std::string &ours, const std::string &peer, const std::string &goal) {
        printf("| %s | %s | %s | %s |\n", what.c_str(), ours.c_str(), peer.c_str(), goal.c_str());
        fflush(stdout);
    }
};

std::string fmtMs(double ms);

void crashRow(Table &table);
void dumpRows(Table &table);
void largeDwarfRow(Table &table);
void loggingRows(Table &table);
void reporterRows(Table &table);

}  // namespace zdiag::bench

#endif

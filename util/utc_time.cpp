// UTC time stamps by arithmetic, for the crash path.
#include "util/utc_time.h"

namespace zdiag {
namespace {

/* A civil date from days since 1970-01-01. */
void civilFromDays(long long z, long long *year, unsigned *month, unsigned *day) {
    // Counts days from 0000-03-01, so that a leap day ends its year. Day 0 becomes 719468: era 4,
    // doe 135080, yoe 369, doy 306, mp 10, hence 1970-01-01.
    z += 719468;
    // Division truncates towards zero; subtracting 146096 first rounds a negative z down, which
    // keeps doe within 0 to 146096.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<long long>(yoe) + era * 400 + (*month <= 2);
}

struct Text {
    char *out;
    size_t room;  // characters, without the terminating zero
    size_t length;

    void put(char c) {
        // A full buffer drops the character silently, so the text is cut and length never exceeds
        // room.
        if (length < room) out[length++] = c;
    }
    void add(const char *s) {
        while (*s != '\0') put(*s++);
    }
    void addNumber(unsigned long long v, unsigned width) {
        char digits[24];
        unsigned n = 0;
        // Digits come out lowest first and are put in reverse; the loop runs once even for 0.
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < sizeof digits);
        while (n < width && n < sizeof digits) digits[n++] = '0';
        while (n > 0) put(digits[--n]);
    }
};

}  // namespace

size_t formatUtcTime(char *out, size_t capacity, time_t now) {
    if (capacity == 0) return 0;
    long long days = now / 86400, seconds = now % 86400;
    // Time before 1970 leaves a negative remainder: -1 becomes day -1, second 86399, or 1969-12-31
    // 23:59:59.
    if (seconds < 0) seconds += 86400, days--;
    long long year;
    unsigned month, day;
    civilFromDays(days, &year, &month, &day);
    // One byte is held back for the terminator written at t.length.
    Text t{out, capacity - 1, 0};
    if (year < 0) t.put('-');
    t.addNumber(year < 0 ? 0ULL - static_cast<unsigned long long>(year) : static_cast<unsigned long long>(year), 0);
    t.put('-');
    t.addNumber(month, 2);
    t.put('-');
    t.addNumber(day, 2);
    t.put(' ');
    t.addNumber(static_cast<unsigned long long>(seconds / 3600), 2);
    t.put(':');
    t.addNumber(static_cast<unsigned long long>(seconds / 60 % 60), 2);
    t.put(':');
    t.addNumber(static_cast<unsigned long long>(seconds % 60), 2);
    t.add(" UTC");
    out[t.length] = '\0';
    return t.length;
}

}  // namespace zdiag

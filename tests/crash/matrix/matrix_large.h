/* Code whose debug information is as large as a big library's (1.4 MiB): 1000
** functions, each with a record type of its own and a helper inlined into
** it twice. Types are most of a real library's DWARF and cost the compiler
** little. */
#ifndef ZDIAG_TESTS_CRASH_MATRIX_LARGE_H
#define ZDIAG_TESTS_CRASH_MATRIX_LARGE_H

#define M_FIELDS8(k, m)                                                                                    \
    long f_##k##_##m##0, f_##k##_##m##1, f_##k##_##m##2, f_##k##_##m##3, f_##k##_##m##4, f_##k##_##m##5, \
        f_##k##_##m##6, f_##k##_##m##7;
#define M_LARGE(k)                                                                                             \
    struct m_rec_##k {                                                                                         \
        int a, b;                                                                                              \
        double c;                                                                                              \
        char name[16];                                                                                         \
        struct m_rec_##k *next;                                                                                \
        M_FIELDS8(k, 0) M_FIELDS8(k, 1) M_FIELDS8(k, 2) M_FIELDS8(k, 3)                                       \
        M_FIELDS8(k, 4) M_FIELDS8(k, 5) M_FIELDS8(k, 6) M_FIELDS8(k, 7)                                       \
        M_FIELDS8(k, 8) M_FIELDS8(k, 9) M_FIELDS8(k, a) M_FIELDS8(k, b)                                       \
    };                                                                                                         \
    static inline __attribute__((always_inline)) int m_large_helper_##k(struct m_rec_##k *r, int x) {         \
        if (r->a > x) r->b += x;                                                                               \
        else r->c *= 2;                                                                                        \
        return r->b;                                                                                           \
    }                                                                                                          \
    int m_large_##k(struct m_rec_##k *r, int x);                                                               \
    int m_large_##k(struct m_rec_##k *r, int x) {                                                              \
        return m_large_helper_##k(r, x) + m_large_helper_##k(r->next, x);                                      \
    }
#define M_LARGE10(k) \
    M_LARGE(k##0) M_LARGE(k##1) M_LARGE(k##2) M_LARGE(k##3) M_LARGE(k##4) \
    M_LARGE(k##5) M_LARGE(k##6) M_LARGE(k##7) M_LARGE(k##8) M_LARGE(k##9)
#define M_LARGE100(k) \
    M_LARGE10(k##0) M_LARGE10(k##1) M_LARGE10(k##2) M_LARGE10(k##3) M_LARGE10(k##4) \
    M_LARGE10(k##5) M_LARGE10(k##6) M_LARGE10(k##7) M_LARGE10(k##8) M_LARGE10(k##9)

/* Built without optimisation, in a fraction of the time: the size of the
** debug information is what counts here, and the helpers are inlined all
** the same. */
#pragma GCC push_options
#pragma GCC optimize("O0")
M_LARGE100(1) M_LARGE100(2) M_LARGE100(3) M_LARGE100(4) M_LARGE100(5)
M_LARGE100(6) M_LARGE100(7) M_LARGE100(8) M_LARGE100(9) M_LARGE100(a)
#pragma GCC pop_options

#endif

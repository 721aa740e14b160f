// The C++ cases of the matrix host: a template, a lambda in a const member function, an escaping exception.
#ifndef ZDIAG_TESTS_CRASH_MATRIX_HOST_CXX_H
#define ZDIAG_TESTS_CRASH_MATRIX_HOST_CXX_H

#include <stdexcept>

// Three crash cases, chosen by name in m_run_cxx. Two store through gNull, one from a template
// instance and one from a lambda that captures this; the third throws an exception that no
// function here catches.
template <typename T>
FAULTING void m_template_store(T *where, T value) {
    *where = value;
    KEEP_FRAME();
}

NOINLINE static void m_template() {
    m_template_store<long>(reinterpret_cast<long *>(gNull), 7L);
    KEEP_FRAME();
}

struct MWidget {
    int value;
    NOINLINE void m_run_const() const {
        auto body = [this](int x) FAULTING {
            *gNull = x + value;
            KEEP_FRAME();
        };
        // The widget holds 4, so the value the lambda tries to store is 2 + 4 = 6.
        body(2);
        KEEP_FRAME();
    }
};

NOINLINE static void m_lambda() {
    MWidget widget{4};
    widget.m_run_const();
    KEEP_FRAME();
}

NOINLINE static void m_throw_inner(int v) {
    if (v > 0) throw std::runtime_error("escapes");
    KEEP_FRAME();
}

NOINLINE static void m_exception() {
    m_throw_inner(1);
    KEEP_FRAME();
}

static bool m_run_cxx(const char *how) {
    // A name that matches none of the three returns false with nothing run.
    if (strcmp(how, "template") == 0) m_template();
    else if (strcmp(how, "lambda") == 0) m_lambda();
    else if (strcmp(how, "exception") == 0) m_exception();
    else return false;
    return true;
}

#endif

// Inlined calls of functions in scopes: the standard library's sort and function, templates and class members in a named and an anonymous namespace.
#include <algorithm>
#include <functional>
#include <vector>

#define INLINE __attribute__((always_inline)) inline

volatile int sink;
// A crash test's host sets it to null, to fault in the innermost inlined call.
volatile int *volatile sinkAt = &sink;

namespace outer {
template <typename T>
struct Box {
    T value;
    struct Inner {
        INLINE static T bump(T x) { return x + static_cast<T>(*sinkAt); }
    };
    INLINE T get() const { return Inner::bump(value) * 2; }
    INLINE static T twice(T x) { return x + x; }
};

template <typename T>
INLINE T scaled(const Box<T> &b) {
    return b.get() + Box<T>::twice(b.value);
}
}  // namespace outer

namespace {
template <typename T>
INLINE T hidden(T x) {
    return outer::scaled(outer::Box<T>{x}) + 1;
}

struct Counter {
    int step;
    INLINE int advance(int x) const { return hidden(x) * step; }
};
}  // namespace

__attribute__((noinline)) void sortDescending(std::vector<int> &v) {
    std::sort(v.begin(), v.end(), [](int a, int b) {
        *sinkAt = a;
        return a > b;
    });
}

__attribute__((noinline)) int callThrough(int x) {
    std::function<int(int)> f = [](int y) { return hidden(y) + sink; };
    return f(x);
}

__attribute__((noinline)) int countFrom(int x) {
    Counter c{3};
    return c.advance(x);
}

__attribute__((noinline)) long scaledLong(long x) { return outer::scaled(outer::Box<long>{x}); }

/* The library the matrix host loads with dlopen; its function faults two calls in. */
#define NOINLINE_FAULTING __attribute__((noinline, no_sanitize("address", "undefined")))

static int *volatile gPluginNull;

NOINLINE_FAULTING static void plugin_fault(int value) {
    *gPluginNull = value;
    __asm__ volatile("" ::: "memory");
}

__attribute__((visibility("default"))) void matrix_plugin_run(int value) {
    plugin_fault(value + 1);
    __asm__ volatile("" ::: "memory");
}

// Compiles the precompiled GoogleTest header that the tests reuse.

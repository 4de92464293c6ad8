// Carries the tests' precompiled GoogleTest headers (cmake/MorvaskHelpers.cmake).
int main() { return 0; }

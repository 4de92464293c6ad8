// A tiny shared library that the loader tests load under several names.
extern "C" int ProbeAdd(int a, int b) { return a + b; }
extern "C" const char* ProbeName() { return "probe"; }

// The suite's exception-handler library. Loading it is all its hosts do; on this platform the
// default crash handling already leaves a core and a sanitizer report, so it installs nothing.
extern "C" __attribute__((visibility("default"))) int ExchookLoaded() { return 1; }

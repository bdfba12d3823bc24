// The executable that builds the precompiled json.hpp which the app's programs reuse: programs
// are compiled as position-independent executables, libraries as shared-library code, and one
// precompiled header cannot serve both.
int main() { return 0; }

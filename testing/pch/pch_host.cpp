// Builds a precompiled header for the test programs to reuse; it runs nothing.
int main() { return 0; }

// Gives the constant 42, which NeedyNode returns as its output.
int fixture_dependency_value() { return 42; }

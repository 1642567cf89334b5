// Replaced by the entry point with single-instance activation.
int main() { return 0; }

// The floor of any process start: a static program that starts and exits.
int main() { return 0; }

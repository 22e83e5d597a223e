// Linked with one floor's whole archive and the floors below it only (see
// CMakeLists.txt): that the link succeeds is the check. Never run.
int main() { return 0; }

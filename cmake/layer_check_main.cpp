// The program of a layer check: it links one library whole with the layers below it and does
// nothing. Its build is the check.
int main() { return 0; }

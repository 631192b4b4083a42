// Prints the sample library-catalogue description.
#include <cstdio>

int main() {
  std::printf("varkona: the sample description is not defined yet\n");
  return 0;
}

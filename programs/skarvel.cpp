// skarvel: the query and dump client.
#include "clcontext.h"
#include "qvpath.h"
#include "skopts.h"

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  return ClientMain(argc, argv, DumpMain);
}

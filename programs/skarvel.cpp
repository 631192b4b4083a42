// skarvel: the query and dump client.
#include "clcontext.h"
#include "skopts.h"

int main(int argc, char** argv) { return ClientMain(argc, argv, DumpMain); }

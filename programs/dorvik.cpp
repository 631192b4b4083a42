// dorvik: the database server.
#include "srvmain.h"

int main(int argc, char** argv) { return DorvikMain(argc, argv); }

// dorvik: the database server.
#include "qrunbuild.h"
#include "srvmain.h"

int main(int argc, char** argv) {
  InstallQRunBuilders();  // the query runner's request builders live above the server
  return DorvikMain(argc, argv);
}

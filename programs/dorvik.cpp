// dorvik: the database server.
#include "qrunbuild.h"
#include "qvpath.h"
#include "srvmain.h"

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  InstallQRunBuilders();  // the query runner's request builders live above the server
  return DorvikMain(argc, argv);
}

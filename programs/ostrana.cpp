// ostrana: the importer.
#include "ostrana.h"
#include "qvpath.h"

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  return ImportMain(argc, argv);
}

// ostrana: the importer.
#include "ostrana.h"

int main(int argc, char** argv) { return ImportMain(argc, argv); }

// skarvel's work function (skopts.h): the query run over the client library.
#include <cstdio>
#include <memory>

#include "skclient.h"
#include "skdriver.h"
#include "skopts.h"

int DumpQueryMain(TManager* worker, TClientContext* ctx) {
  QueryIo io = ConsoleIo();
  std::unique_ptr<IQueryServer> server(MakeClientQueryServer(worker, io));
  int rc = RunQuery(QueryOptions::FromContext(*ctx), *server, io);
  std::fflush(stdout);
  return rc == 1 ? 1 : 0;
}

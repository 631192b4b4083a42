// The registry of open data sets (physical-file table) and the paths of data sets.
#include <cstdlib>

#include "fab_vfile.h"
#include "fab_vfreg.h"
#include "qvpath.h"

var_file_param** phis_par_tbl = nullptr;
uint8_t phis_par_tbl_size = 0;
uint8_t phis_file_no = 0;

pvar_file_param it_get_vfile(uint8_t file_no) {
  if (file_no >= phis_par_tbl_size || !phis_par_tbl) return nullptr;
  return phis_par_tbl[file_no];
}

int file_regist(uint8_t* file_no, var_file_param* param) {
  unsigned slot = phis_par_tbl_size;
  if (phis_file_no < phis_par_tbl_size) {
    for (slot = 0; slot < phis_par_tbl_size && phis_par_tbl[slot]; slot++) {
    }
  }
  if (slot >= phis_par_tbl_size) {
    if (phis_par_tbl_size >= 255) return TOO_MANY_FILES;
    void* p = realloc(phis_par_tbl, (phis_par_tbl_size + 1) * sizeof(var_file_param*));
    if (!p) return NO_MEM;
    phis_par_tbl = static_cast<var_file_param**>(p);
    slot = phis_par_tbl_size++;
  }
  phis_par_tbl[slot] = param;
  phis_file_no++;
  *file_no = uint8_t(slot);
  return 0;
}

int file_unregist(uint8_t file_no) {
  if (file_no >= phis_par_tbl_size) return INV_FILE_NO;
  if (!phis_file_no) return 0;
  if (!phis_par_tbl[file_no]) return 0;  // an empty slot stays empty; the count is not touched
  phis_file_no--;
  phis_par_tbl[file_no] = nullptr;
  if (!phis_file_no) {
    free(phis_par_tbl);
    phis_par_tbl = nullptr;
    phis_par_tbl_size = 0;
  }
  return 0;
}

// The path of a data set: its name with ".dbf" in the database directory.
int dset_path(char* path, size_t cap, const char* name) {
  if (cap < QV_PATH_BUF || !name || !*name) return INV_LOG_FILE_NO;
  // A name from the description module is outside data: only a bare file name is accepted, and
  // a path that does not fit comes back empty.
  if (!MakeOutsidePath(path, name, ftDATASET, DbPath) || !*path) return INV_LOG_FILE_NO;
  return 0;
}

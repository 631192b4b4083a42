// Logical data files and the registry of open data sets.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dbdesc.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "qvfile.h"
#include "qvpath.h"
#include "vfint.h"

ds_phis_crf_rec* ds_phis_crf = nullptr;
uint8_t* log_ds_crf = nullptr;
uint8_t log_num = 0, log_off = 0;
uint8_t ds_num = 0, ds_off = 0;
static std::string* ds_names = nullptr;  // DsNames, copied

var_file_param** phis_par_tbl = nullptr;
uint8_t phis_par_tbl_size = 0;
uint8_t phis_file_no = 0;

// The path of a data set: its name with ".dbf" in the database directory.
int vfint::dset_path(char* path, size_t cap, const char* name) {
  if (cap < QV_PATH_BUF || !name || !*name) return INV_LOG_FILE_NO;
  // A name from the description module is outside data: only a bare file name is accepted, and
  // a path that does not fit comes back empty.
  if (!MakeOutsidePath(path, name, ftDATASET, DbPath) || !*path) return INV_LOG_FILE_NO;
  return 0;
}

static ds_phis_crf_rec* cur_ds = nullptr;  // entry made current by file_check / it_open_dset
static unsigned cur_ds_index = 0;

static void release_tables() {
  free(ds_phis_crf);
  ds_phis_crf = nullptr;
  free(log_ds_crf);
  log_ds_crf = nullptr;
  delete[] ds_names;
  ds_names = nullptr;
  cur_ds = nullptr;
  log_num = log_off = ds_num = ds_off = 0;
}

int it_init_log_dat() {
  release_tables();
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return INV_LOG_FILE_NO;
  unsigned nds = d->DsNum ? d->DsNum : 1, ndf = d->DfNum ? d->DfNum : 1;
  ds_phis_crf = static_cast<ds_phis_crf_rec*>(malloc(nds * sizeof(ds_phis_crf_rec)));
  log_ds_crf = static_cast<uint8_t*>(malloc(ndf));
  ds_names = new (std::nothrow) std::string[nds];
  if (!ds_phis_crf || !log_ds_crf || !ds_names) {
    release_tables();
    return NO_MEM;
  }
  for (unsigned i = 0; i < nds; i++) ds_phis_crf[i].phis_no = 255;
  for (unsigned i = 0; i < ndf; i++) log_ds_crf[i] = i < d->DfDsCrf.size() ? d->DfDsCrf[i] : 255;
  for (unsigned i = 0; i < d->DsNum; i++)
    ds_names[i] = i < d->DsNames.size() && d->DsNames[i] ? d->DsNames[i] : "";
  log_num = d->DfNum;
  log_off = d->DfOff;
  ds_num = d->DsNum;
  ds_off = d->DsOff;
  return 0;
}

void it_log_dat_reset_for_tests() {
  release_tables();
  free(phis_par_tbl);
  phis_par_tbl = nullptr;
  phis_par_tbl_size = 0;
  phis_file_no = 0;
}

// The data set of a data file becomes the current one.
static int file_check(uint8_t dfile) {
  uint8_t i = uint8_t(dfile - log_off);
  if (!log_ds_crf || i >= log_num || log_ds_crf[i] == 255) return INV_LOG_FILE_NO;
  unsigned ds = uint8_t(log_ds_crf[i] - ds_off);
  if (ds >= ds_num) return INV_LOG_FILE_NO;  // the description names no such data set
  cur_ds = &ds_phis_crf[ds];
  cur_ds_index = ds;
  return 0;
}

// Opens the current data set unless it is open.
static int open_file(uint8_t* file_no) {
  if (cur_ds->phis_no == 255) {
    const std::string& name = ds_names[cur_ds_index];
    char path[1024];
    int err = vfint::dset_path(path, sizeof path, name.c_str());
    if (err) return err;
    uint8_t no;
    err = it_open_vfile(path, &no);
    if (err) return err;
    cur_ds->phis_no = no;
  }
  *file_no = cur_ds->phis_no;
  return 0;
}

int it_get_file_no(uint8_t dfile, uint8_t* file_no) {
  int err = file_check(dfile);
  if (err) return err;
  return open_file(file_no);
}

int it_open_dfile(uint8_t dfile) {
  uint8_t no;
  return it_get_file_no(dfile, &no);
}

int it_open_dset(uint8_t dset, uint8_t* file_no) {
  unsigned i = uint8_t(dset - ds_off);
  if (!ds_phis_crf || i >= ds_num) return INV_LOG_FILE_NO;
  cur_ds = &ds_phis_crf[i];
  cur_ds_index = i;
  return open_file(file_no);
}

int it_open_all_dset() {
  for (unsigned i = 0; i < ds_num; i++) {
    if (ds_names[i].empty()) continue;  // a data-set number the description does not use
    uint8_t no;
    int err = it_open_dset(uint8_t(ds_off + i), &no);
    if (err) return err;
  }
  return 0;
}

int it_close_dset(uint8_t dset) {
  unsigned i = uint8_t(dset - ds_off);
  if (!ds_phis_crf || i >= ds_num || ds_phis_crf[i].phis_no == 255) return 0;
  int err = it_close_vfile(ds_phis_crf[i].phis_no);
  if (err && err != BAD_VFILE && it_get_vfile(ds_phis_crf[i].phis_no)) return err;  // still open
  ds_phis_crf[i].phis_no = 255;
  return err;
}

int it_close_log_dat() {
  int result = 0;
  if (ds_phis_crf) {
    for (int i = int(ds_num) - 1; i >= 0; i--) {
      uint8_t no = ds_phis_crf[i].phis_no;
      if (no == 255) continue;
      int err = it_close_vfile(no);
      // A close that failed leaves the file open: release it now, so that no handle, lock or
      // registry slot outlives the layer. Its unsaved changes are lost; the error is reported.
      if (it_get_vfile(no)) it_release_vfile(no);
      ds_phis_crf[i].phis_no = 255;
      if (err && (!result || result == BAD_VFILE)) result = err;
    }
  }
  release_tables();
  return result;
}

int it_flush_dbfiles() {
  int result = 0;
  if (!ds_phis_crf) return 0;
  for (int i = int(ds_num) - 1; i >= 0; i--) {
    if (ds_phis_crf[i].phis_no == 255) continue;
    int err = it_flush_vfile(ds_phis_crf[i].phis_no);
    if (err) result = err;
  }
  return result;
}

int it_reset_dbfiles() {
  if (!ds_phis_crf) return 0;
  for (int i = int(ds_num) - 1; i >= 0; i--) {
    if (ds_phis_crf[i].phis_no == 255) continue;
    int err = it_reset_vfile(ds_phis_crf[i].phis_no);
    if (err) return err;
  }
  return 0;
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

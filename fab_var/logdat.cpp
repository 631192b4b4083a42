// Logical data files: data-file numbers mapped to data sets, the data sets opened on first use.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dbdesc.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "fab_vfreg.h"

ds_phis_crf_rec* ds_phis_crf = nullptr;
uint8_t* log_ds_crf = nullptr;
uint8_t log_num = 0, log_off = 0;
uint8_t ds_num = 0, ds_off = 0;
static std::string* ds_names = nullptr;  // DsNames, copied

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
    int err = dset_path(path, sizeof path, name.c_str());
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

bool it_dbfiles_damaged() {
  if (!ds_phis_crf) return false;
  for (int i = int(ds_num) - 1; i >= 0; i--) {
    if (ds_phis_crf[i].phis_no == 255) continue;
    const var_file_param* vf = it_get_vfile(ds_phis_crf[i].phis_no);
    if (vf && vf->xref_info.file_check) return true;
  }
  return false;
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

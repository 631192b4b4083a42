// Logical data files: data-file numbers mapped to the data sets that hold them, the data sets
// opened on first use; the data sets are addressed by their numbers in the registry of open
// data sets (fab_vfreg.h).
#pragma once
#include <cstdint>

#include "fab_vfreg.h"

struct var_file_param;

struct ds_phis_crf_rec {
  uint8_t phis_no;  // open file number of the data set; 255 while it is not open
};

// Description values, copied by it_init_log_dat.
extern ds_phis_crf_rec* ds_phis_crf;  // per data set
extern uint8_t* log_ds_crf;           // per data file: its data set; 255 = none
extern uint8_t log_num, log_off;      // DfNum, DfOff
extern uint8_t ds_num, ds_off;        // DsNum, DsOff

int it_init_log_dat();
int it_get_file_no(uint8_t dfile, uint8_t* file_no);
int it_open_dfile(uint8_t dfile);
int it_open_dset(uint8_t dset, uint8_t* file_no);
int it_open_all_dset();
int it_close_dset(uint8_t dset);
int it_close_log_dat();
int it_flush_dbfiles();
// True when an open data set of the database has recorded damage (file_check is not 0).
bool it_dbfiles_damaged();
int it_reset_dbfiles();

// For tests: forgets the layer's tables (closes nothing).
void it_log_dat_reset_for_tests();

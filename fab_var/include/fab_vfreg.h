// The registry of open data sets: each open data-set file has a file number, the index of its slot
// in the physical-file table. Data-set files register on open and unregister on close; the
// logical data files above them address the files by number.
#pragma once
#include <cstddef>
#include <cstdint>

struct var_file_param;

// Open-file registry: slot index = file number.
extern var_file_param** phis_par_tbl;
extern uint8_t phis_par_tbl_size;
extern uint8_t phis_file_no;  // slots in use

// Takes the first free slot (the table grows by one when none is free; at most 255 slots).
// 0, TOO_MANY_FILES or NO_MEM.
int file_regist(uint8_t* file_no, var_file_param* param);
// Frees a slot; the table is released with its last file. 0, or INV_FILE_NO past the table.
int file_unregist(uint8_t file_no);

// The path of a data set (name, ".dbf", the database directory); 0 or INV_LOG_FILE_NO for a name
// that is not a bare file name or a path that does not fit.
int dset_path(char* path, size_t cap, const char* name);

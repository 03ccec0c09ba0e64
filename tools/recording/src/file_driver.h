// The file driver recordings are written through: plain POSIX I/O, as the
// library's own default driver does, with one difference. The thread-safe
// library runs one call at a time under a global lock, and a whole chunk
// written through it would be copied into the file under that lock too;
// write_chunk_outside_lock() lets the library allocate and index the chunk
// as always, notes where its bytes go, and writes them with pwrite once the
// library's call has returned, so that writer threads of other recordings
// copy into their files at the same time. Files are the same as the
// default driver's, for every reader.
#pragma once

#include <hdf5.h>

#include <cstddef>

namespace tarvo::recording {

// The driver's id, for H5Pset_driver (registered with the library once).
// Negative when the library refused it.
hid_t recording_file_driver();

// H5Dwrite_chunk of one unfiltered chunk of set at offset, from data: the
// chunk's bytes reach the file before this returns, written outside the
// library's lock when the file is open through recording_file_driver().
// Negative when the chunk could not be written; the dataset's index may
// then name a chunk whose bytes are not in the file (the caller cuts the
// dataset back, as after any failed write).
herr_t write_chunk_outside_lock(hid_t set, const hsize_t* offset, size_t bytes, const void* data);

}  // namespace tarvo::recording

// Zeroing the date and time of every entry of a finished ZIP archive.
//
// libzip always writes a DOS date into both the local header and the central
// directory entry of a file, and turns a zero date into a real one. The
// backups and the workbooks carry no times of their own, so once the archive
// is closed its entries' time and date fields are overwritten with 0 here.
#pragma once

#include <string>

namespace corvanel::spreadsheet {

// Sets the last-modified time and date fields of every central directory
// entry of the ZIP file at `path`, and of the local header each one points
// to, to 0, and flushes the file. The central directory is found through the
// end record (and the ZIP64 end record when the archive has one); local
// headers only through the offsets the directory gives. Throws
// std::runtime_error ("zip times <path>: …") when the file is not a
// well-formed archive or cannot be read or written.
void ClearZipTimes(const std::string& path);

}  // namespace corvanel::spreadsheet

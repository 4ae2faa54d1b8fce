#pragma once
// The upload form of POST /backup, read as it arrives: the fields are kept in
// memory, and the one file part ("file") goes straight to a sink the caller
// opens once it has seen the fields before it, so a backup of any size never
// sits in memory or in the system's temporary folder.

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "httpd/http.h"

namespace corvanel::receiver {

// The body is not a multipart form this reader takes: a missing boundary, a
// truncated body, a part header over 8 KiB, fields over 64 KiB in all.
class BadForm : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UploadForm {
  // The fields by name, the first value of each; the file part is not one.
  std::map<std::string, std::string, std::less<>> fields;
  bool has_file = false;  // a part "file" with a file name was read
};

// Receives the file part: the part's header fields, then its bytes in order.
using FileSink = std::function<void(std::string_view chunk)>;
// Called once, when the file part's header has been read, with the fields
// read so far and the part's header; returns where its bytes go, or throws
// (the exception leaves ReadUploadForm as it is).
using OpenFile = std::function<FileSink(const UploadForm& so_far, const httpd::Header& part)>;

// Reads the whole multipart/form-data body of `r` (its Content-Type names
// the boundary). Further file parts are read and dropped. Throws BadForm,
// and lets the body's own failures (httpd::BodyTooLarge, httpd::BodyError)
// and the sink's through.
UploadForm ReadUploadForm(httpd::Request& r, const OpenFile& open);

}  // namespace corvanel::receiver

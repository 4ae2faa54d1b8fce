#pragma once
// Reading a multipart/form-data body (the request's ParseMultipartForm reads
// its body through it).

#include <cstdint>
#include <string>
#include <string_view>

#include "httpd/http.h"

namespace corvanel::httpd {

// The boundary parameter of a multipart/form-data Content-Type value. Throws
// FormError when it is missing, empty or longer than 70 bytes.
std::string MultipartBoundary(std::string_view content_type);

// Reads the parts of `body` delimited by `boundary` into `form`: files kept
// in memory up to `max_memory` bytes, the rest in temporary files under
// `temp_dir` (the system's when empty); each value joins `form.values`,
// `post_form` and `request_form` (the request's PostForm and Form) as soon as
// it is read. Throws FormError, BodyTooLarge or BodyError.
void ReadMultipartForm(Body& body, const std::string& boundary, std::int64_t max_memory, const std::string& temp_dir,
                       MultipartForm& form, Values& post_form, Values& request_form);

}  // namespace corvanel::httpd

#pragma once
// Small ZIP helpers for the tests of this package: building an archive in
// memory from named parts and taking parts out of one.

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::spreadsheet::testing {

using Parts = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive holding `parts` in order, compressed with `method`.
inline std::string BuildZip(const Parts& parts, zip_int32_t method = ZIP_CM_DEFLATE) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_source_keep(mem);
  zip_t* za = zip_open_from_source(mem, ZIP_TRUNCATE, &ze);
  if (za == nullptr) throw std::runtime_error("zip open");
  for (const auto& [name, data] : parts) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip add " + name);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  zip_stat_t st;
  zip_source_stat(mem, &st);
  std::string out(st.size, '\0');
  zip_source_open(mem);
  zip_source_read(mem, out.data(), out.size());
  zip_source_close(mem);
  zip_source_free(mem);
  return out;
}

// The names of the entries of `archive` in order, and their contents.
inline Parts Unzip(const std::string& archive) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  if (za == nullptr) throw std::runtime_error(std::string("zip open: ") + zip_error_strerror(&ze));
  Parts parts;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    if (st.comp_method != ZIP_CM_DEFLATE) throw std::runtime_error(std::string("not deflated: ") + st.name);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string data(st.size, '\0');
    if (f == nullptr || zip_fread(f, data.data(), data.size()) != static_cast<zip_int64_t>(data.size())) {
      throw std::runtime_error(std::string("zip read ") + st.name);
    }
    zip_fclose(f);
    parts.emplace_back(st.name, std::move(data));
  }
  zip_discard(za);
  return parts;
}

}  // namespace corvanel::spreadsheet::testing

/*
 * Runs ClearZipTimes on real files and reads them again, partly with libzip and partly byte by
 * byte. One archive comes from libzip with dates and a comment, one is assembled by hand to force
 * the ZIP64 path, and the rest are no usable archives and must be refused. Both valid archives are
 * read with libzip before the call as well, so a later failure points at the clearing and not at
 * the fixture.
 */
#include "spreadsheet/zip_times.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "spreadsheet/zip_times_test.h"

namespace corvanel::spreadsheet {
namespace {

// A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Spill(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The content of entry `name`, read by libzip after a consistency check of
// the whole archive.
std::string ReadBack(const std::string& path, const char* name) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  // Failures come back as text in parentheses, so the comparing test fails with a readable
  // message.
  if (za == nullptr) return "(open failed " + std::to_string(code) + ")";
  std::string out;
  if (zip_file_t* f = zip_fopen(za, name, 0)) {
    char buf[256];
    // zip_fread returns 0 at the end and −1 on error, and both end the loop.
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  } else {
    out = "(no entry)";
  }
  // Closes the archive without writing anything.
  zip_discard(za);
  return out;
}

TEST(ClearZipTimes, LibzipArchiveWithDatesAndComment) {
  const std::string path = ::testing::TempDir() + "/dated.zip";
  // ZIP_EXCL refuses an existing file, such as one left by an earlier run.
  std::remove(path.c_str());
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  ASSERT_NE(za, nullptr);
  // Declared outside the loop because zip_source_buffer keeps the pointer instead of copying;
  // libzip reads the bytes in zip_close. The large text also needs many rounds of the 256-byte
  // read buffer.
  const std::string big(200000, 'q'), small = "olá";
  ASSERT_GE(zip_dir_add(za, "pasta/", ZIP_FL_ENC_UTF_8), 0);
  for (const auto& [name, data] : {std::pair{"pasta/a.txt", &small}, std::pair{"b.bin", &big}}) {
    zip_source_t* src = zip_source_buffer(za, data->data(), data->size(), 0);
    const zip_int64_t idx = zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0);
  }
  // Three entries: the directory and the two files. Their times are set to non-zero values so that
  // clearing has something to change.
  for (zip_uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(zip_file_set_dostime(za, i, 0x6000, 0x5a21, 0), 0) << zip_strerror(za);
  }
  // A comment after the end record: the end record is not the last 22 bytes.
  const std::string comment = "Cópia de teste " + std::string(30, '-');
  ASSERT_EQ(zip_set_archive_comment(za, comment.data(), static_cast<zip_uint16_t>(comment.size())), 0);
  ASSERT_EQ(zip_close(za), 0);
  ASSERT_EQ(ReadBack(path, "b.bin"), big);  // written before the data it must keep

  ClearZipTimes(path);

  const auto entries = testing::ReadEntryTimes(path);
  // Fatal, since an empty list would let the loop below pass unseen.
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.central, 0u) << e.name;
    EXPECT_EQ(e.local, 0u) << e.name;
  }
  EXPECT_EQ(ReadBack(path, "pasta/a.txt"), "olá");
  EXPECT_EQ(ReadBack(path, "b.bin"), big);
}

// A ZIP64 archive whose one entry gives its local header's offset only in
// the ZIP64 extra field.
TEST(ClearZipTimes, Zip64OffsetInExtraField) {
  std::string z;
  const auto put = [&](std::uint64_t v, int bytes) {
    // Lowest byte first, as ZIP stores numbers: put(45, 2) appends 2d 00.
    for (int i = 0; i < bytes; ++i) z.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const std::string name = "a.txt", data = "hello";
  const std::uint32_t crc = 0x3610a686;
  // Local header: sig, version, flags, method, time, date, crc, sizes, name and extra lengths.
  put(0x04034b50, 4), put(45, 2), put(0, 2), put(0, 2), put(0x6000, 2), put(0x5a21, 2), put(crc, 4);
  put(data.size(), 4), put(data.size(), 4), put(name.size(), 2), put(0, 2);
  z += name + data;
  // 30 header bytes, 5 of name and 5 of data put the directory at 40.
  const std::uint64_t dirAt = z.size();
  put(0x02014b50, 4), put(45, 2), put(45, 2), put(0, 2), put(0, 2), put(0x6000, 2), put(0x5a21, 2), put(crc, 4);
  // The extra field's 12 bytes are a 4-byte head and the 8-byte offset.
  put(data.size(), 4), put(data.size(), 4), put(name.size(), 2), put(12, 2), put(0, 2), put(0, 2), put(0, 2);
  // All ones in the offset field sends the reader to the extra field.
  put(0, 4), put(0xFFFFFFFF, 4);
  z += name;
  // The short size fields hold real sizes, so the offset is the block's sole value. It is 0
  // because the local header opens the file.
  put(0x0001, 2), put(8, 2), put(0, 8);  // the local header's offset
  // 46 fixed bytes, 5 of name and 12 of extra field make 63, so the ZIP64 end record starts at
  // 103.
  const std::uint64_t dirSize = z.size() - dirAt, end64At = z.size();
  // This record states its own length without its first 12 bytes: 56 − 12 = 44.
  put(0x06064b50, 4), put(44, 8), put(45, 2), put(45, 2), put(0, 4), put(0, 4), put(1, 8), put(1, 8);
  put(dirSize, 8), put(dirAt, 8);
  put(0x07064b50, 4), put(0, 4), put(end64At, 8), put(1, 4);
  // Counts, size and offset are all ones, so the real values must come from the ZIP64 record.
  put(0x06054b50, 4), put(0, 2), put(0, 2), put(0xFFFF, 2), put(0xFFFF, 2), put(0xFFFFFFFF, 4), put(0xFFFFFFFF, 4);
  put(0, 2);
  const std::string path = ::testing::TempDir() + "/zip64.zip";
  Spill(path, z);
  ASSERT_EQ(ReadBack(path, "a.txt"), data) << "the fixture is a valid archive";

  ClearZipTimes(path);

  const std::string after = Slurp(path);
  EXPECT_EQ(testing::LE(after, 10, 4), 0u) << "local header";
  EXPECT_EQ(testing::LE(after, dirAt + 12, 4), 0u) << "central directory";
  // Makes the same two changes to the fixture, at 10 and at 40 + 12 = 52, so the comparison covers
  // the rest of the file byte for byte.
  z.replace(10, 4, std::string(4, '\0'));
  z.replace(dirAt + 12, 4, std::string(4, '\0'));
  EXPECT_EQ(after, z) << "nothing else changes";
  EXPECT_EQ(ReadBack(path, "a.txt"), data);
}

TEST(ClearZipTimes, RefusesWhatIsNotAnArchive) {
  const std::string path = ::testing::TempDir() + "/not.zip";
  // The three contents fail at different points: the text is long enough to be searched but has no
  // end record, the empty file is shorter than one, and the last gives a directory offset of 255
  // in a file of 22 bytes. Its explicit length keeps the zero bytes in the string.
  for (const std::string& content : {std::string("not a zip at all, just some text"), std::string(),
                                     // An end record whose directory lies past the file.
                                     std::string("PK\x05\x06\0\0\0\0\1\0\1\0\x2e\0\0\0\xff\0\0\0\0\0", 22)}) {
    Spill(path, content);
    EXPECT_THROW(ClearZipTimes(path), std::runtime_error) << content.size();
  }
  // The failed open throws std::system_error, which counts as a std::runtime_error.
  EXPECT_THROW(ClearZipTimes(::testing::TempDir() + "/missing.zip"), std::runtime_error);
}

}  // namespace
}  // namespace corvanel::spreadsheet

// The request body: reads from its source under the limit in force.

#include <algorithm>
#include <cstring>

#include "httpd/http.h"

namespace corvanel::httpd {

namespace {

class StringSource : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  std::size_t Read(char* dst, std::size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::int64_t Length() const override { return static_cast<std::int64_t>(data_.size()); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

Body Body::FromString(std::string data) { return Body(std::make_shared<StringSource>(std::move(data))); }

void Body::Limit(std::int64_t max_bytes) {
  if (max_bytes < 0) max_bytes = 0;
  if (remaining_ < 0 || max_bytes < remaining_) {
    remaining_ = max_bytes;
    limit_ = max_bytes;
  }
}

std::size_t Body::Read(char* dst, std::size_t n) {
  if (!src_ || eof_ || n == 0) return 0;
  if (too_large_) throw BodyTooLarge(limit_);
  if (remaining_ >= 0) {
    // A declared length above the limit fails before the rest is read.
    if (src_->Length() >= 0 && src_->Length() - read_ > remaining_) {
      too_large_ = true;
      throw BodyTooLarge(limit_);
    }
    // Ask for one byte more than allowed, so that reaching the limit exactly
    // is told apart from going past it.
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), remaining_ + 1));
  }
  std::size_t got;
  try {
    got = src_->Read(dst, n);
  } catch (const BodyTooLarge&) {
    too_large_ = true;
    throw;
  }
  if (got == 0) {
    eof_ = true;
    return 0;
  }
  read_ += static_cast<std::int64_t>(got);
  if (remaining_ >= 0) {
    if (static_cast<std::int64_t>(got) > remaining_) {
      too_large_ = true;
      throw BodyTooLarge(limit_);
    }
    remaining_ -= static_cast<std::int64_t>(got);
  }
  return got;
}

std::string Body::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    std::size_t n = Read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace corvanel::httpd

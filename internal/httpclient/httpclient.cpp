/*
 * Wraps libcurl's C calls: constructing an Easy runs the one-time start-up, then makes its handle.
 * DropAnswer and AbortWhen register static callbacks with the object itself as user data, and
 * libcurl calls them back during Perform. The byte counters and the stop function live in the
 * object, so both are set up before the transfer starts.
 */
#include "httpclient/httpclient.h"

#include <mutex>

namespace corvanel::httpclient {

CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

Easy::Easy() {
  GlobalInit();
  h_ = curl_easy_init();
  if (h_ != nullptr) curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, error_);
}

Easy::~Easy() {
  if (h_ != nullptr) curl_easy_cleanup(h_);
}

void Easy::DropAnswer(std::size_t limit) {
  limit_ = limit;
  read_ = 0;
  cut_ = false;
  Set(CURLOPT_WRITEFUNCTION, &Easy::Drop);
  Set(CURLOPT_WRITEDATA, this);
}

std::size_t Easy::Drop(char*, std::size_t size, std::size_t count, void* user) {
  auto* e = static_cast<Easy*>(user);
  const std::size_t n = size * count;
  // Subtracting cannot wrap, as read_ never exceeds limit_, whereas a sum could overflow. With a
  // limit of 4096 and 4000 read, 96 more bytes fit and 97 end the transfer.
  if (n > e->limit_ - e->read_) {
    e->cut_ = true;
    return 0;  // enough has been read: end the transfer
  }
  e->read_ += n;
  return n;
}

void Easy::AbortWhen(std::function<bool()> stop) {
  stop_ = std::move(stop);
  // libcurl calls no progress function while NOPROGRESS is on, its default.
  Set(CURLOPT_NOPROGRESS, 0L);
  Set(CURLOPT_XFERINFOFUNCTION, &Easy::Progress);
  Set(CURLOPT_XFERINFODATA, this);
}

int Easy::Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* e = static_cast<const Easy*>(user);
  return e->stop_ && e->stop_() ? 1 : 0;
}

std::string Easy::ErrorText(CURLcode rc) const {
  return error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(rc));
}

long Easy::ResponseCode() const {
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

HeaderList::~HeaderList() { curl_slist_free_all(list_); }

bool HeaderList::Append(const std::string& line) {
  curl_slist* head = curl_slist_append(list_, line.c_str());
  // list_ still holds the old list here, so the destructor can free it.
  if (head == nullptr) return false;
  list_ = head;
  return true;
}

int StatusOfLine(std::string_view line) {
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int status = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace corvanel::httpclient

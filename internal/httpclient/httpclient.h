#pragma once
// The program's one owner of libcurl: the process-wide start-up, easy
// handles and header lists that clean up after themselves, and the plumbing
// every client shares (libcurl's error words, a capped drain of the answer's
// body, ending a transfer on the caller's stop). The dial guard that keeps
// a connection on checked addresses is in httpclient/guard.h.
//
// Only the client code includes this header, so libcurl's own header is
// fine here.

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace corvanel::httpclient {

// Starts libcurl for the whole process, once, whichever thread asks first;
// later calls wait for that start and return its result.
CURLcode GlobalInit();

// One easy handle, cleaned up with the object. Every handle writes
// libcurl's words for a failure into its own error buffer.
class Easy {
 public:
  // Starts libcurl (GlobalInit) and makes a handle; false (operator bool)
  // when libcurl could not make one.
  Easy();
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  explicit operator bool() const { return h_ != nullptr; }
  CURL* get() const { return h_; }

  template <class T>
  void Set(CURLoption option, T value) {
    curl_easy_setopt(h_, option, value);
  }

  // Reads at most `limit` bytes of the answer's body and drops them; one
  // more ends the transfer (CURLE_WRITE_ERROR) with AnswerCut() true.
  void DropAnswer(std::size_t limit = std::numeric_limits<std::size_t>::max());
  bool AnswerCut() const { return cut_; }

  // Ends the transfer (CURLE_ABORTED_BY_CALLBACK) as soon as `stop` returns
  // true; libcurl asks it several times a second while the transfer runs.
  void AbortWhen(std::function<bool()> stop);

  CURLcode Perform() { return curl_easy_perform(h_); }

  // libcurl's words for the failure `rc`: its error buffer, or the code's
  // general text when the buffer is empty.
  std::string ErrorText(CURLcode rc) const;

  // The status of the last answer, 0 when none came.
  long ResponseCode() const;

 private:
  static std::size_t Drop(char* data, std::size_t size, std::size_t count, void* user);
  static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* h_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  std::size_t limit_ = 0;
  std::size_t read_ = 0;
  bool cut_ = false;
  std::function<bool()> stop_;
};

// A libcurl header list (also used for SMTP recipients and resolve
// entries), freed with the object.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Adds one line; false, with the list unchanged, when libcurl cannot.
  bool Append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Parses a status line ("HTTP/1.1 204 No Content") as a header callback
// sees it: its three-digit status, 0 when the digits are missing.
int StatusOfLine(std::string_view line);

// True for the empty line that ends an answer's header block.
inline bool IsHeaderEnd(std::string_view line) { return line == "\r\n" || line == "\n"; }

}  // namespace corvanel::httpclient

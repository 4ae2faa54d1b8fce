/*
 * Turns a request's path, query and body into values that handlers look up, and holds the
 * forwarding defaults of ResponseWriter and the short replies built on it. Query and form data are
 * parsed on first use and kept. Both form parsers fill the same post_form_ and form_, and share
 * form_parsed_ so that the query is merged once. Writers nest: an optional call such as Flush goes
 * inward through Unwrap until some writer overrides it. Error and Redirect set their fields before
 * WriteHeader, because a writer may copy the header at that moment.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "httpd/clean_path.h"
#include "httpd/http.h"
#include "httpd/media_type.h"
#include "httpd/multipart.h"

namespace corvanel::httpd {

// ---- Request ----

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  // A name never set and a name set to an empty value look the same to the caller.
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  // Replacing in place keeps each name in the list once; PathValue returns the first match.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

const Values& Request::Query() {
  // Later changes to raw_query are not seen once this has run. The pairs are parsed straight into
  // query_, so the good ones stay when ParseQuery throws.
  if (!query_) {
    query_.emplace();
    try {
      ParseQuery(raw_query, *query_);
    } catch (const QueryError&) {
      // Malformed pairs are skipped, as Go's URL.Query does.
    }
  }
  return *query_;
}

std::string Request::MediaType() const { return MediaTypeName(header.Get("Content-Type")); }

void Request::ParseForm() {
  if (form_parsed_) return;
  // Set before any work, so the body is read once: a call after a failed one returns quietly with
  // whatever the first call left.
  form_parsed_ = true;
  std::string first_error;
  bool body_error = false;
  std::exception_ptr rethrow;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    if (MediaType() == "application/x-www-form-urlencoded") {
      body.Limit(10 << 20);  // Go's default cap when the handler set none
      try {
        std::string data = body.ReadAll();
        try {
          ParseQuery(data, post_form_);
        } catch (const QueryError& e) {
          // The good pairs are already stored: "a=%zz&b=2" leaves b=2 in post_form_. The error
          // waits until the query has been merged too.
          first_error = e.what();
        }
        if (!CleanForm(post_form_)) {
          // Not one value of such a form reaches a handler.
          post_form_ = Values();
          if (first_error.empty()) first_error = kUncleanForm;
        }
      } catch (...) {
        body_error = true;
        rethrow = std::current_exception();
      }
    }
  }
  // Body values go in first, so Get prefers them: body a=1&a=2 with query a=q gives 1, 2, q.
  for (const auto& p : post_form_.Pairs()) form_.Add(p.first, p.second);
  try {
    for (const auto& p : Query().Pairs()) form_.Add(p.first, p.second);
    // Query() swallows syntax errors, so the query is parsed again into a throwaway Values just to
    // learn whether it was malformed.
    Values check;
    ParseQuery(raw_query, check);
  } catch (const QueryError& e) {
    if (first_error.empty()) first_error = e.what();
  }
  // A failed read wins over a syntax error and keeps its type, so callers can tell BodyTooLarge
  // from a malformed form.
  if (body_error) std::rethrow_exception(rethrow);
  if (!first_error.empty()) throw QueryError(first_error);
}

void Request::ParseMultipartForm(std::int64_t max_memory, const std::string& temp_dir) {
  // A wrong media type throws again on every call, but once multipart_ is set, even a failed read
  // makes later calls return at once.
  if (multipart_) return;
  if (MediaType() != "multipart/form-data") throw FormError("request Content-Type isn't multipart/form-data");
  const std::string boundary = MultipartBoundary(header.Get("Content-Type"));
  // Query values join the form as ParseForm would give them.
  if (!form_parsed_) {
    // Also stops a later ParseForm from adding the query values a second time. If ParseForm ran
    // first, it has added them already.
    form_parsed_ = true;
    for (const auto& p : Query().Pairs()) form_.Add(p.first, p.second);
  }

  auto form = std::make_shared<MultipartForm>();
  multipart_ = form;  // owned by the request from here on, so temporary files go with it
  ReadMultipartForm(body, boundary, max_memory, temp_dir, *form, post_form_, form_);
}

std::string Request::FormValue(std::string_view name) {
  // Errors are dropped, so a bad body shows only as an empty value. A handler that must tell bad
  // from absent calls the parser itself first; the parse here is then skipped.
  try {
    if (MediaType() == "multipart/form-data") {
      ParseMultipartForm(32 << 20);
    } else {
      ParseForm();
    }
  } catch (const std::exception&) {
  }
  return std::string(form_.Get(name));
}

std::string Request::PostFormValue(std::string_view name) {
  try {
    if (MediaType() == "multipart/form-data") {
      ParseMultipartForm(32 << 20);
    } else {
      ParseForm();
    }
  } catch (const std::exception&) {
  }
  return std::string(post_form_.Get(name));
}

// ---- Targets ----

bool SplitTarget(std::string_view target, std::string& path, std::string& raw_path, std::string& raw_query) {
  std::string_view t = target;
  if (t.empty()) return false;
  if (t.front() != '/') {
    // Absolute form: scheme "://" authority path.
    auto scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string scheme(t.substr(0, scheme_end));
    // The cast is needed because tolower is undefined for the negative values a plain char can
    // hold.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return false;
    t.remove_prefix(scheme_end + 3);
    auto slash = t.find_first_of("/?");
    if (slash == std::string_view::npos) {
      t = "/";
    } else if (t[slash] == '?') {
      raw_path = "/";
      t = t.substr(slash);
    } else {
      t = t.substr(slash);
    }
  }
  // The fragment is cut first so that a '?' inside it does not start a query: "/a#b?c" has path
  // "/a" and no query.
  auto hash = t.find('#');
  if (hash != std::string_view::npos) t = t.substr(0, hash);
  auto q = t.find('?');
  std::string_view p = t.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (p.empty()) p = "/";
  auto decoded = Unescape(p, false);
  if (!decoded) return false;
  path = std::move(*decoded);
  raw_path.assign(p);
  return true;
}

// ---- ResponseWriter defaults: forward to the wrapped writer ----

bool ResponseWriter::Flush() {
  ResponseWriter* inner = Unwrap();
  return inner ? inner->Flush() : false;
}

bool ResponseWriter::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  ResponseWriter* inner = Unwrap();
  return inner ? inner->SetWriteDeadline(deadline) : false;
}

std::shared_ptr<Stream> ResponseWriter::Detach(std::function<void()> on_end) {
  ResponseWriter* inner = Unwrap();
  // With no inner writer, on_end is destroyed without being called.
  return inner ? inner->Detach(std::move(on_end)) : nullptr;
}

bool ResponseWriter::Abort() {
  ResponseWriter* inner = Unwrap();
  return inner ? inner->Abort() : false;
}

std::shared_ptr<Stream> StartStream(ResponseWriter& w, std::function<void()> on_end) {
  // The status goes through every wrapper so that each records it.
  w.WriteHeader(200);
  // The status is written by now, so a caller that gets null cannot choose another one.
  if (!w.Flush()) return nullptr;
  return w.Detach(std::move(on_end));
}

// ---- Small answers ----

std::string_view StatusText(int status) {
  // Codes without an entry, such as 306 or 599, give an empty text.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.Headers();
  // A length set earlier for the intended reply would not match this body.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

namespace {

std::string HtmlEscape(std::string_view s) {
  // Both kinds of quote are escaped so that the result fits inside a quoted attribute, as in
  // Redirect's link. Each input character is looked at once, so the '&' of an entity is not
  // escaped again.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  std::string loc(url);
  bool has_scheme = false;
  for (std::size_t i = 0; i < loc.size(); ++i) {
    char c = loc[i];
    if (c == ':') {
      has_scheme = i > 0;
      break;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
  }
  if (!has_scheme && !(loc.size() >= 2 && loc[0] == '/' && loc[1] == '/')) {
    // A relative reference: resolve it against the request path and clean it.
    std::string query;
    // The query is set aside so that CleanPath does not alter dots or slashes in it, as in
    // "?next=/a/../b".
    auto q = loc.find('?');
    if (q != std::string::npos) {
      query = loc.substr(q);
      loc.resize(q);
    }
    if (loc.empty() || loc[0] != '/') {
      std::string dir = r.path;
      auto slash = dir.rfind('/');
      // Keeps the path up to its last '/': from "/a/b", the target "c?x=1" becomes "/a/c?x=1".
      dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
      loc = dir + loc;
    }
    loc = CleanPath(loc);
    loc += query;
  }
  Header& h = w.Headers();
  h.Set("Location", loc);
  // Read before the Set below, which would otherwise make the type look like the handler's own. A
  // handler that chose a type writes its own body.
  bool was_typed = h.Has("Content-Type");
  if (!was_typed && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // HEAD gets the type above but no body.
  if (!was_typed && r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(loc) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace corvanel::httpd

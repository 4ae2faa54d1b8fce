#include "push/client.h"

#include <algorithm>

#include "httpclient/guard.h"
#include "httpclient/httpclient.h"
#include "netutil/url.h"
#include "push/endpoint.h"
#include "push/error.h"

namespace corvanel::push {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxAnswer = 4096;

}  // namespace

std::vector<netutil::IP> SystemResolve(const std::string& host, const Context& ctx) {
  try {
    return httpclient::SystemResolve(host, ctx.stop, ctx.deadline);
  } catch (const httpclient::ResolveError& e) {
    throw Error(e.what());
  }
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

int Client::Post(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                 std::string_view body) const {
  httpclient::GlobalInit();
  const netutil::URL u = netutil::ParseURL(url);
  const std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "http" ? "80" : "443";

  Context bounded{ctx.stop, std::min(ctx.deadline, SteadyClock::now() + kRequestLimit)};

  // The dial guard: every address of the name must be public.
  const httpclient::Rule publicOnly = [this](const netutil::IP& ip) -> std::optional<std::string> {
    const bool allowed = std::any_of(options_.allow.begin(), options_.allow.end(),
                                     [&](const netutil::IPNet& n) { return n.Contains(ip); });
    if (!allowed && !PublicIP(ip)) return "private push destination";
    return std::nullopt;
  };
  const auto literal = netutil::IP::Parse(host);
  const std::vector<netutil::IP> ips =
      literal ? std::vector<netutil::IP>{*literal}
              : (options_.resolve ? options_.resolve(host, bounded) : SystemResolve(host, bounded));
  const httpclient::Checked checked = httpclient::CheckAddresses(ips, publicOnly);
  if (checked.refusal) throw Error("private push destination");
  if (ips.empty()) throw Error("no push destination");
  // The connection goes to the first checked address and no other.
  httpclient::Pin pin(host, port, {checked.allowed.front()}, publicOnly);

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bounded.deadline - SteadyClock::now());
  if (left.count() <= 0) throw Error("push request: context deadline exceeded");

  httpclient::Easy h;
  if (!h) throw Error("push request: cannot start");
  pin.Apply(h, literal.has_value());

  h.Set(CURLOPT_URL, url.c_str());
  h.Set(CURLOPT_PROTOCOLS_STR, "https");
  h.Set(CURLOPT_FOLLOWLOCATION, 0L);
  h.Set(CURLOPT_PROXY, "");
  h.Set(CURLOPT_NOSIGNAL, 1L);
  h.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options_.caFile.empty()) h.Set(CURLOPT_CAINFO, options_.caFile.c_str());

  httpclient::HeaderList list;
  for (const auto& header : headers) list.Append(header);
  list.Append("Expect:");  // send the body without waiting for 100
  h.Set(CURLOPT_HTTPHEADER, list.get());
  h.Set(CURLOPT_POST, 1L);
  h.Set(CURLOPT_POSTFIELDS, body.data());
  h.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  h.DropAnswer(kMaxAnswer);
  h.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  h.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
  h.AbortWhen([&bounded] { return bounded.stop.stop_requested(); });

  const CURLcode rc = h.Perform();
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && h.AnswerCut())) {
    if (pin.Refused()) throw Error("private push destination");
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw Error("push request: context canceled");
    throw Error("push request: " + h.ErrorText(rc));
  }
  return static_cast<int>(h.ResponseCode());
}

}  // namespace corvanel::push

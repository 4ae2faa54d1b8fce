#include "push/sender.h"

#include "push/base64url.h"
#include "push/encrypt.h"
#include "push/endpoint.h"

namespace corvanel::push {

int Sender::Send(const Context& ctx, std::string_view payload, const Subscription& sub) const {
  ValidateEndpoint(sub.Endpoint);
  const std::string browserKey = DecodeBase64URL(sub.P256DH);
  const std::string authSecret = DecodeBase64URL(sub.Auth);
  const std::string body = Encrypt(payload, browserKey, authSecret);
  const auto now = Now();
  const std::string authorization = Keys.Authorization(sub.Endpoint, Subject, now);

  Context bounded{ctx.stop, std::min(ctx.deadline, std::chrono::steady_clock::now() + kRequestLimit)};
  static const push::Client fallback;
  const push::Client& client = Client ? *Client : fallback;
  const int status = client.Post(bounded, sub.Endpoint,
                                 {
                                     "Authorization: " + authorization,
                                     "Content-Encoding: aes128gcm",
                                     "Content-Type: application/octet-stream",
                                     "TTL: 60",
                                     "Urgency: high",
                                 },
                                 body);
  if (status < 200 || status > 299) throw StatusError(status);
  return status;
}

}  // namespace corvanel::push

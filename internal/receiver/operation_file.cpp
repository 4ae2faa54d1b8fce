#include "receiver/operation_file.h"

#include "jsonutil/operation_json.h"
#include "netutil/hostport.h"

namespace corvanel::receiver {

namespace {

using opjson::DecodeInt;
using opjson::DecodeText;
using opjson::Json;
using opjson::KeyIs;

// Calls `f` with each member of `obj`; null has none, anything but an object
// is a type error.
template <typename F>
void ForMembers(const Json& obj, std::string_view where, F&& f) {
  if (obj.is_null()) return;
  if (!obj.is_object()) opjson::TypeError(obj, where, "object");
  for (const auto& [key, value] : obj.items()) f(key, value);
}

}  // namespace

ProgramSettings ReadOperationFile(const std::string& path, bool hosted) {
  Json doc = opjson::Parse(opjson::ReadFile(path));
  std::string addr, dir, host;
  std::int64_t port = 0;
  ProgramSettings out;
  ForMembers(doc, "file", [&](const std::string& key, const Json& v) {
    if (KeyIs(key, "receiver")) {
      ForMembers(v, "receiver", [&](const std::string& k, const Json& x) {
        if (KeyIs(k, "addr")) DecodeText(x, "receiver.addr", addr);
        else if (KeyIs(k, "dir")) DecodeText(x, "receiver.dir", dir);
        else if (KeyIs(k, "token")) DecodeText(x, "receiver.token", out.receiver.token);
        else if (KeyIs(k, "max_bytes")) DecodeInt(x, "receiver.max_bytes", out.receiver.max_bytes);
        else if (KeyIs(k, "keep")) DecodeInt(x, "receiver.keep", out.receiver.keep);
        else if (KeyIs(k, "installations")) {
          // Later duplicates of an identifier replace earlier ones, as JSON decoding does.
          out.receiver.installations.clear();
          ForMembers(x, "receiver.installations", [&](const std::string& id, const Json& token) {
            DecodeText(token, "receiver.installations", out.receiver.installations[id]);
          });
        }
      });
    } else if (KeyIs(key, "network")) {
      ForMembers(v, "network", [&](const std::string& k, const Json& x) {
        if (KeyIs(k, "host")) DecodeText(x, "network.host", host);
      });
    } else if (KeyIs(key, "ports")) {
      ForMembers(v, "ports", [&](const std::string& k, const Json& x) {
        if (KeyIs(k, "receiver")) DecodeInt(x, "ports.receiver", port);
      });
    }
  });
  out.addr = addr.empty() ? netutil::JoinHostPort(host, std::to_string(port)) : addr;
  out.receiver.dir = !dir.empty() ? dir : hosted ? "data" : "data/receiver";
  return out;
}

}  // namespace corvanel::receiver

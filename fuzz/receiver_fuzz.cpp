// The backup receiver's upload form and names: the first line of the input
// is the Content-Type value, the rest the body of POST /backup with the
// token of installation "inst-1", served into a storage folder that is emptied after every
// input. The name readers also get the first line on their own.

#include "env/system.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/quiet_log.h"
#include "httpd/recorder.h"
#include "receiver/backups.h"
#include "receiver/installation.h"
#include "receiver/receiver.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  const fuzz::TempDir& tmp = fuzz::Temp();
  auto [content_type, body] = fuzz::FirstLine(fuzz::Text(data, size));

  (void)receiver::DispositionFilename(content_type);
  (void)receiver::UploadName(content_type);
  (void)receiver::ValidID(content_type);

  receiver::Settings settings;
  settings.dir = tmp / "receiver";
  settings.token = "operador";
  settings.installations = {{"inst-1", "segredo"}, {"a", "outro"}};
  settings.max_bytes = 4096;
  settings.keep = 2;
  settings.lock_wait = std::chrono::milliseconds(0);
  settings.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  settings.files = env::SystemNow;
  receiver::Service service(settings);

  httpd::Request r;
  r.method = "POST";
  r.target = "/backup";
  httpd::SplitTarget(r.target, r.path, r.raw_path, r.raw_query);
  r.header.Set("Authorization", "Bearer segredo");
  r.header.Set("Content-Type", std::string(content_type));
  r.body = httpd::Body::FromString(std::string(body));
  httpd::ResponseRecorder w;
  service.ServeHTTP(w, r);
  if (w.status == 500) __builtin_trap();  // nothing in storage can fail here
  tmp.Clear();
  return 0;
}

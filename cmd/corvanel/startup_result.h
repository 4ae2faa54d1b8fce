#pragma once
// The installer's start-up result file: after a service start, the installer
// reads data/corvanel-inicio.txt beside the program to learn whether the
// local pages answer, whether the first-run setup is still pending, and the
// local address to open.
//
// Content, lines ended by "\n": "setup" and the probe address (the pages
// answer, no user exists yet), "ready" and the probe address (the setup is
// done), or "unavailable" alone (the pages were not confirmed). The probe
// address is "http://" + loopback host and the listener's port +
// "/abrir-corvanel".

#include <string>

namespace corvanel::app {

struct StartupProbe {
  std::string text;   // the file's content
  std::string error;  // what went wrong, empty when nothing did
};

// Probes the local launch page of a server listening on `addr` ("host:port")
// with one HEAD request (fresh connection, redirects not followed, 3 seconds
// at most). Only a loopback listener is probed: an unspecified host (0.0.0.0,
// ::, or none) is probed on 127.0.0.1, another host gives "unavailable"
// without error. A 303 with a Location whose path is exactly "/setup" gives
// "setup", any other 303 with a Location "ready"; everything else
// "unavailable" with the reason ("página local respondeu HTTP <status>" for
// another answer).
StartupProbe InstallerStartupResult(const std::string& addr);

// Probes (as above) and writes the result to `path` whole: a temporary
// ".inicio-*" file in the same folder, synced, then renamed over the earlier
// file, so a reader sees the old file or the new one, never half of one.
// The file is written whenever the folder allows it, "unavailable" included.
// Throws std::runtime_error carrying the probe's and the write's errors
// (joined by a line feed) when either went wrong.
void WriteInstallerStartup(const std::string& path, const std::string& addr);

}  // namespace corvanel::app

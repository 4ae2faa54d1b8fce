#pragma once
// Turns the hosts' settings into the process environment: the operation
// file's settings sections (LoadQuintor) and the hosting platform's own
// variables (ApplyZarnhost). Every setting of the program is then read from
// CORVANEL_ variables.

#include <string>

namespace corvanel::app {

// Replaces every inherited CORVANEL_ and ZEV_ variable with the settings of
// the operation file at `path`. Checks everything before changing anything;
// throws "configure database.path e ports.api/tls em <path>" or
// "chave invalida em environment: <key>".
void LoadQuintor(const std::string& path);

struct ZarnhostResult {
  std::string DataDir;    // absolute data folder
  std::string Addr;       // listening address, "127.0.0.1:<PORT>"
  std::string PublicURL;  // public base URL without trailing "/"
  bool PublicURLMissing = false;  // made up from the listening address
  bool Applied = false;           // ZARNHOST_DATA_DIR was set
};

// When the hosting platform runs the program (ZARNHOST_DATA_DIR set), checks
// its variables and overrides the network, storage and security settings.
ZarnhostResult ApplyZarnhost();

// Logs the two lines that report what ApplyZarnhost did.
void ReportZarnhost(const ZarnhostResult& result);

}  // namespace corvanel::app

#pragma once
// The internal command runner. Every action of the operation file except
// decrypt and the service actions arrives here as an argument list in
// command-line form, built by the operation dispatch (never read from the
// program's own command line).

#include <functional>
#include <stop_token>
#include <ostream>
#include <string>
#include <vector>

#include "filelock/filelock.h"
#include "ifood_config.h"
#include "quintor.h"

namespace corvanel::app {

// What only a service run of `serve` passes: a notification once the
// listeners accept connections, and the loopback certificate authority's folder;
// and the iFood endpoints, which only tests change.
struct ServeInputs {
  std::function<void(const std::string& addr)> started;  // called with the HTTP listener's address
  std::string loopbackCADir;
  std::stop_token stop;  // a service stop; a console run stops on SIGINT/SIGTERM instead
  IFoodEndpoints ifood;  // where the iFood client connects: the built-in endpoints; tests give their fake's
};

// Runs one command. Messages for the operator go to `out`; failures throw.
void RunWithLoopbackTLS(const std::vector<std::string>& args, const ServeInputs& serve, std::ostream& out);
void RunWithLoopbackTLS(const std::vector<std::string>& args, const ServeInputs& serve);

// The version line: "corvanel <version> (<toolchain> <os>/<arch>)".
std::string VersionLine();

// Takes the database ownership lock: the file "<absolute db path>.server.lock",
// held until the returned release runs. Fails at once when another process
// holds it.
filelock::Release OwnDatabase(const std::string& dbPath);

// The backup envelope's decryption, used by the decrypt action.
DecryptFunc BackupDecrypt();

}  // namespace corvanel::app

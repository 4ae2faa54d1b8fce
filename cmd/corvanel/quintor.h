#pragma once
// The operation file: the JSON document through which the component host
// chooses what one run of the program does. This reads and checks its
// `execution` and `service` sections, reads the private files that carry an
// operation's secrets, and dispatches the action.

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace corvanel::app {

// The action and its arguments; every text is empty when absent.
struct QuintorOperation {
  std::string Action = "serve";
  std::string Source;
  std::string Uploads;
  std::string Destination;
  std::string Email;
  std::string Name;
  std::string Establishment;
  std::string Slug;
  std::string PasswordFile;
  std::string PassphraseFile;
  bool Confirm = false;
};

struct QuintorService {
  std::string Name;     // Windows service name, "CorvanelQuintor" when empty
  std::string Display;  // display name, "Corvanel (Quintor)" when empty
};

struct QuintorFile {
  QuintorService Service;
  QuintorOperation Operation;
};

// Path of the operation file: QUINTOR_CORVANEL_CONFIG when set and not empty,
// else "config/config.json".
std::string OperationFilePath();

// Reads, decodes and validates the operation file. Throws with the
// operation's messages ("execution invalida: …", "service.name invalido", …).
QuintorFile ReadQuintorOperation(const std::string& path);

// Checks the action name, then its required fields, then its confirmation.
void Validate(const QuintorOperation& op);

// True when `name` is 1 to 64 ASCII letters, digits, "_", "." or "-".
bool ValidServiceName(const std::string& name);

// Reads a private file of at most 4096 bytes and returns its text without
// trailing line ends. The messages never carry the file's content.
std::string ReadOperationSecret(const std::string& path);

// The argument list that the command runner receives for `op`, for the
// actions the runner carries out (not decrypt and not the service actions).
std::vector<std::string> RunnerArguments(const QuintorOperation& op);

// Decrypts a backup stream with a passphrase; throws on a wrong passphrase or
// damaged input. Injected so the envelope can be tested apart.
using DecryptFunc = std::function<void(std::istream& in, std::ostream& out, const std::string& passphrase)>;

// Decrypts `op.Source` into a new owner-only `op.Destination` and prints
// "Backup descriptografado: <file name>". A failure leaves no destination behind.
void DecryptQuintor(const QuintorOperation& op, const DecryptFunc& decrypt, std::ostream& out);

// Runs the whole operation of the file at `path`: reads it, applies its
// settings and the hosting platform's to the environment, runs the action.
void RunQuintor(const std::string& path);

}  // namespace corvanel::app

#pragma once
// The receiver program's settings, read from the operation file that the
// component host writes (the same kind of JSON file the main program reads).
// Keys the receiver does not use are ignored; member names match without
// regard to letter case.

#include <string>

#include "receiver/receiver.h"

namespace corvanel::receiver {

struct ProgramSettings {
  // receiver.addr; when empty, network.host, a colon and ports.receiver
  // (":0" with neither, so the system picks a port).
  std::string addr;
  // receiver.dir (default "data/receiver", or "data" under the component
  // host), receiver.token (the operator's), receiver.installations (an
  // object from installation identifier to its token), receiver.max_bytes
  // and receiver.keep, unchecked.
  Settings receiver;
};

// Reads and decodes the file at `path`; `hosted` is whether the component
// host started the program. Throws std::runtime_error when the file cannot be
// read, is not JSON or holds a value of the wrong type; the message never
// carries the file's text (it holds the token).
ProgramSettings ReadOperationFile(const std::string& path, bool hosted);

}  // namespace corvanel::receiver

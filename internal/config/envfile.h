#pragma once
// Environment files: "KEY=value" lines loaded into the process environment
// before a command reads its configuration, named on the command line with
// "-env <path>".

#include <string>
#include <vector>

namespace corvanel::config {

// Sets one process variable per "KEY=value" line of the file at `path`.
// Blank lines and lines starting with "#" are skipped; a byte-order mark at
// the start of a line is ignored; key and value are trimmed; a value wrapped
// in a matching pair of ' or " loses that pair and nothing else is unescaped.
// Stops at the first bad line, keeping what earlier lines set. Throws
// std::system_error when the file cannot be opened or read ("open <path>: …")
// and std::runtime_error "<path>:<line>: esperado KEY=value" for a line
// without "=", with an empty key or a key holding a space, tab or NUL; a line
// longer than 64 KiB fails with "<path>:<line>: linha maior que 64 KiB".
// A variable that cannot be set fails as std::system_error
// "<path>:<line>: setenv: …".
void LoadEnvFile(const std::string& path);

// Removes every "-env <path>", "--env <path>", "-env=<path>" and
// "--env=<path>" from `args`, loading each file in order with LoadEnvFile,
// and returns the other arguments in their order. A "-env" or "--env" with
// nothing after it throws std::runtime_error "-env exige um caminho"; the
// first load failure is thrown unchanged.
std::vector<std::string> LoadEnvArgs(const std::vector<std::string>& args);

}  // namespace corvanel::config

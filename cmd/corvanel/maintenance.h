#pragma once
// Maintenance commands that run beside a live server: the uploads pruning.

#include <ostream>
#include <string>
#include <vector>

namespace corvanel::app {

// "uploads prune [-dry-run]": removes (or, with -dry-run, only counts) every
// file of the uploads folder that no establishment or menu item refers to,
// holding the media lock, and prints the counts line. Opens the existing
// database without migrating it and without the ownership lock.
void UploadsCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace corvanel::app

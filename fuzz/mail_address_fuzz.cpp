// E-mail addresses in header form: one mailbox, with or without a display
// name.

#include "fuzz/fuzz_util.h"
#include "mail/address.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    mail::Address a = mail::ParseAddress(fuzz::Text(data, size));
    if (a.Address.find('@') == std::string::npos) __builtin_trap();
  } catch (const mail::AddressError&) {
  }
  return 0;
}

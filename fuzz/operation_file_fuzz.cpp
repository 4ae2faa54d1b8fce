// The operation file: the main program's reader (decoding, checks and the
// runner's arguments) and the backup receiver's, on the same text.

#include "fuzz/fuzz_util.h"
#include "quintor.h"
#include "receiver/operation_file.h"

using namespace corvanel;
using namespace corvanel::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::Temp().Write("config.json", fuzz::Text(data, size));
  try {
    QuintorFile f = ReadQuintorOperation(path);
    (void)RunnerArguments(f.Operation);
  } catch (const std::exception&) {
  }
  for (bool hosted : {false, true}) {
    try {
      (void)receiver::ReadOperationFile(path, hosted);
    } catch (const std::exception&) {
    }
  }
  return 0;
}

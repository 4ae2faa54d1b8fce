// The printing module on a real server: the spooler starts on first need
// through the event-hook queue, and never after the server closed.

#include "features/printing/printers.h"

#include <gtest/gtest.h>

#include <thread>

#include "features/printing/documents.h"
#include "testing/fake_printer.h"
#include "testing/web/live_testing.h"
#include "env/system.h"

namespace corvanel::web::printing {
namespace {

using namespace std::chrono_literals;

class PrintingModuleTest : public testing::liveServerTest {};

TEST_F(PrintingModuleTest, KickStartsTheSpoolerOnceAndNeverAfterClose) {
  corvanel::testing::FakePrinter fake;
  Build();
  Printing& printing = srv->Service<Printing>();
  store::PrinterInput in{.Name = "Cozinha", .Host = "127.0.0.1", .Port = fake.Port()};
  const std::int64_t p = st.printers.CreatePrinter(casa.ID, in, env::SystemNow()).ID;
  store::PrintJobInput job{.PrinterID = p, .Kind = "ticket", .Document = printDocument({escpos::Line{.Text = "1x"}})};
  const std::int64_t id = st.printers.EnqueuePrintJobs(casa.ID, {job}, env::SystemNow()).front().ID;

  printing.kickPrinting();  // no spooler yet: started by the event-hook runner
  for (int i = 0; i < 500 && st.printers.PrintJob(casa.ID, id).Status != "printed"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(st.printers.PrintJob(casa.ID, id).Status, "printed");
  auto spooler = printing.startPrintSpooler();
  ASSERT_NE(spooler, nullptr);
  EXPECT_EQ(printing.startPrintSpooler(), spooler) << "one spooler per server";

  srv->Close();
  EXPECT_TRUE(spooler->Stopped());
  printing.kickPrinting();
  EXPECT_EQ(printing.startPrintSpooler(), nullptr);
}

}  // namespace
}  // namespace corvanel::web::printing

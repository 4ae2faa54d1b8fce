// The satisfaction survey module: guests answer a short survey from the
// table's QR page, an eligible response takes part in a prize draw that
// issues a voucher, staff redeem vouchers, and survey customers (guests who
// left a phone with consent) get a birthday voucher in their birthday month.
// The store side is the survey area (store/survey.h, st.survey).
//
// What it registers: the birthday gifts as an hour-start job of the
// maintenance loop (phase 10), run at start and every hour with the loop's
// time. The store gives each establishment's gifts apart and logs an
// establishment that fails; the job throws only when the establishments
// cannot be listed, which the loop logs as "Falha nos presentes de
// aniversário" and which holds the daily retention back to the next hour.

#include "features/survey/survey.h"

#include <chrono>
#include <memory>
#include <stop_token>

#include "store/survey.h"
#include "web/module.h"
#include "web/server.h"

namespace corvanel::web {

namespace {

// What the survey's handlers and jobs use.
struct surveyContext {
  Core& core;
  store::SurveyStore& survey;
  store::BirthdayGifts& birthdays;
};

}  // namespace

void registerSurvey(Registrar& r) {
  auto& core = r.Core();
  auto& c = r.Own(std::unique_ptr<surveyContext>(new surveyContext{
      .core = core,
      .survey = core.stores.survey,
      .birthdays = core.stores.birthdays,
  }));

  r.Extend<hourStartJobs>(
      10, hourStartJob{.job = [&c](std::stop_token,
                                   std::chrono::system_clock::time_point at) { c.birthdays.MaintainBirthdays(at); },
                       .failure = "Falha nos presentes de aniversário"});
}

}  // namespace corvanel::web

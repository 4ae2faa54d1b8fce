#pragma once
// The satisfaction survey module (survey.cpp).

namespace corvanel::web {

class Registrar;

// Registers the guest's survey, the survey admin and customers pages, and
// the hourly birthday gifts.
void registerSurvey(Registrar& r);

}  // namespace corvanel::web

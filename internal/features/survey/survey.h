#pragma once
// The satisfaction survey module (survey.cpp).

namespace corvanel::web {

class Registrar;

// Registers the survey's maintenance: the hourly birthday gifts.
void registerSurvey(Registrar& r);

}  // namespace corvanel::web

#pragma once
// What the first-steps guide reads and marks besides the tables: the first
// opening of the TV board (key tv_opened_at of the settings document, which
// the settings writer never touches), whether the establishment has had a
// call, and how many menu items it has. One operation per interface, so that the web
// layer can ask for each and do without it.

#include <cstdint>

#include "store/records_store.h"

namespace corvanel::store {

class TVOpenedRecorder {
 public:
  virtual ~TVOpenedRecorder() = default;
  // Sets tv_opened_at to the stamp of `at` unless it is already set and not
  // empty (the first opening stays). NotFound without the establishment.
  virtual void RecordTVOpened(std::int64_t establishmentID, Time at) = 0;
};

struct OnboardingState {
  bool TVOpened = false;  // tv_opened_at present and not empty
  bool AnyCall = false;   // some call row of the establishment, of any state
  int MenuItems = 0;           // the establishment's menu items
  int AvailableMenuItems = 0;  // of these, those switched available
};

class OnboardingStatusStore {
 public:
  virtual ~OnboardingStatusStore() = default;
  // One read of the marks and the menu counts; NotFound without the
  // establishment.
  virtual OnboardingState OnboardingStatus(std::int64_t establishmentID) = 0;
};

}  // namespace corvanel::store

#pragma once
// The age of an establishment's TV link, kept apart from the TV module so
// that the pages that advise replacing an old link need only this.

#include "store/records_store.h"

namespace corvanel::web::shared {

// True when the establishment has a TV link whose rotation instant is known
// (not the zero instant) and more than 90 days have passed since it at `now`.
bool tvTokenOld(const store::Establishment& e, store::Time now);

}  // namespace corvanel::web::shared

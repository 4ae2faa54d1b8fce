/*
 * Compares the rotation instant with the caller's clock; at exactly 90 days it returns false.
 */
#include "features/shared/tv_link_age.h"

#include <chrono>

namespace corvanel::web::shared {

bool tvTokenOld(const store::Establishment& e, store::Time now) {
  return e.TVToken && e.TVTokenRotatedAt != store::Time{} && now - e.TVTokenRotatedAt > std::chrono::days(90);
}

}  // namespace corvanel::web::shared

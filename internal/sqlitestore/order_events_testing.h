#pragma once
// The order events of a store used without the web modules (the store's
// tests, the benchmarks): every store area that joins them, at the phases
// the module list gives their modules, then sealed, as the server does once
// its modules have registered.

#include "sqlitestore/store.h"

namespace corvanel::store::sqlite {

inline void joinAllOrderEvents(Store& st) {
  st.bills.JoinOrderEvents(10);
  st.menuData.JoinOrderEvents(20);
  st.printers.JoinOrderEvents(30);
  st.translations.JoinOrderEvents(40);
  st.webOrders.JoinOrderEvents(50);
  st.orders.SealOrderEvents();
}

}  // namespace corvanel::store::sqlite

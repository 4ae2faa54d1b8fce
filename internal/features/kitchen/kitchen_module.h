#pragma once
// The kitchen module: the stations page, the order and kitchen settings form
// and the form that generates or disables the kitchen-display link.

#include <cstdint>

#include "web/module.h"

namespace corvanel::web::kitchen {

// Published on the server's bus when the kitchen-display link of an
// establishment was generated anew or disabled: the kitchen module publishes
// "kds_gone", which ends every open kitchen-display stream of it.
struct KitchenLinkChanged {
  std::int64_t establishmentID = 0;
};

// Registers the routes of the stations page ("/admin/estacoes"), the order
// settings form ("/admin/configuracoes/pedidos") and the kitchen-link form
// ("/admin/estabelecimento/kds"), with their audit actions.
void registerKitchen(Registrar& r);

}  // namespace corvanel::web::kitchen

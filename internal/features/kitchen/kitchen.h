#pragma once
// The kitchen module: the stations page, the order and kitchen settings form
// and the form that generates or disables the kitchen-display link.

#include "web/module.h"

namespace corvanel::web {

// Registers the routes of the stations page ("/admin/estacoes"), the order
// settings form ("/admin/configuracoes/pedidos") and the kitchen-link form
// ("/admin/estabelecimento/kds"), with their audit actions.
void registerKitchen(Registrar& r);

}  // namespace corvanel::web

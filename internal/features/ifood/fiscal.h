#pragma once
// The iFood fiscal view (fiscal.cpp): GET /painel/ifood/{id}/fiscal shows a
// manager the CPF or CNPJ the customer gave iFood, read live from iFood at
// every opening, to issue the receipt in the establishment's own fiscal
// software. The number is never stored, logged, audited or cached: the page
// is private and not kept, sends no referrer, and each successful view
// leaves one audit entry "ifood.fiscal.view" naming the ticket only.

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::ifood {

struct ifoodContext;

// Registers the route (managers and administrators) and its template
// "waiter/ifood_fiscal".
void registerIFoodFiscal(Registrar& r, ifoodContext& c);

}  // namespace corvanel::web::ifood

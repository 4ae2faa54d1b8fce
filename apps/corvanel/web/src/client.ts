// Guest pages of a table (/m/), of the public menu (/cardapio/), of the
// guest's own links (/p/), of the waitlist (/fila) and of web orders
// (/pedido/).
import "./styles/base.css";
import "./styles/public.css";
import "./styles/menu.css";
import "./styles/menuApp.css";
import "./styles/survey.css";
// The menu islands travel with this entry: fetched while the long menu
// page is still being parsed, they mount as soon as it is, where loading
// them on demand would add a download after the parse.
import MenuApp from "./guest/MenuApp.vue";
import MenuOrder from "./guest/MenuOrder.vue";
import { initMenuPages } from "./guest/menuPage";
import { boot } from "./lib/boot";

boot({
  ClientCall: () => import("./components/ClientCall.vue"),
  MenuOrder: () => Promise.resolve(MenuOrder),
  MenuApp: () => Promise.resolve(MenuApp),
  TableBill: () => import("./components/TableBill.vue"),
  WaitlistTicket: () => import("./guest/WaitlistTicket.vue"),
  WebCheckout: () => import("./guest/WebCheckout.vue"),
  WebOrderTrack: () => import("./guest/WebOrderTrack.vue"),
  SurveyReveal: () => import("./guest/SurveyReveal.vue"),
});

// The menu pages' script (search, filters, index, story), where a menu is.
function menuPages(): void {
  if (document.querySelector(".public-menu")) initMenuPages();
}
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", menuPages, { once: true });
else menuPages();

// Guest pages of a table (/m/), of the public menu (/cardapio/), of the
// guest's own links (/p/), of the waitlist (/fila) and of web orders
// (/pedido/).
import "./styles/base.css";
import "./styles/public.css";
import "./styles/menu.css";
import "./styles/menuApp.css";
import "./styles/survey.css";
import { boot } from "./lib/boot";

boot({
  ClientCall: () => import("./components/ClientCall.vue"),
  MenuOrder: () => import("./guest/MenuOrder.vue"),
  MenuApp: () => import("./guest/MenuApp.vue"),
  TableBill: () => import("./components/TableBill.vue"),
  WaitlistTicket: () => import("./guest/WaitlistTicket.vue"),
  WebCheckout: () => import("./guest/WebCheckout.vue"),
  WebOrderTrack: () => import("./guest/WebOrderTrack.vue"),
  SurveyReveal: () => import("./guest/SurveyReveal.vue"),
});

// The menu pages' script, loaded only where a menu is.
function menuPages(): void {
  if (document.querySelector(".public-menu")) void import("./guest/menuPage").then((m) => m.initMenuPages());
}
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", menuPages, { once: true });
else menuPages();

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
import { chosenLangURL } from "./lib/i18n";
import { mountEarlyIslands } from "./lib/islands";
import { parsedPast, whenParsed, whileParsing } from "./lib/parsed";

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
// This entry is loaded async: on a long menu it runs while the dishes are
// still parsed, and the menu's island and controls answer from then on
// (unless the page is about to be replaced by its version in the guest's
// language). It may run before the parser has reached them: it looks again
// as the parser adds to the page, until the menus answer and the island is
// mounted (islands come before the dishes, so once a first category is
// parsed there is none left to wait for).
if (document.readyState === "loading" && chosenLangURL() === null) {
  whileParsing(() => {
    mountEarlyIslands();
    initMenuPages();
    const menus = Array.from(document.querySelectorAll<HTMLElement>(".public-menu"));
    return (
      menus.length > 0 &&
      menus.every((m) => m.dataset.menuReady !== undefined) &&
      document.querySelector("[data-vue-early]:not([data-vue-mounted])") === null &&
      (document.querySelector("[data-vue-early]") !== null || parsedPast(document.querySelector("[data-menu-category]")))
    );
  });
}
whenParsed(() => initMenuPages());

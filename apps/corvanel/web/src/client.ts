// Guest pages of a table (/m/), of the public menu (/cardapio/) and of the
// guest's own links (/p/).
import "./styles/base.css";
import "./styles/public.css";
import { boot } from "./lib/boot";

boot({
  ClientCall: () => import("./components/ClientCall.vue"),
  TableBill: () => import("./components/TableBill.vue"),
});

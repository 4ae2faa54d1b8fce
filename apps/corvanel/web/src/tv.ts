// TV boards: calls, waitlist and pickup numbers, on a dark screen.
import "./styles/base.css";
import "./styles/public.css";
import "./styles/board.css";
import { boot } from "./lib/boot";

boot({
  TvMonitor: () => import("./components/TvMonitor.vue"),
  WaitlistTv: () => import("./components/WaitlistTv.vue"),
  PickupTv: () => import("./components/PickupTv.vue"),
});

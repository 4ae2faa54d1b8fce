// The kitchen display, on a dark screen.
import "./styles/base.css";
import "./styles/public.css";
import "./styles/board.css";
import "./styles/kds.css";
import { boot } from "./lib/boot";

boot({
  KdsBoard: () => import("./kds/KdsBoard.vue"),
});

// Staff pages, and the guest pages that name no other entry.
import "./styles/base.css";
import "./styles/shell.css";
import "./styles/public.css";
import "./styles/print.css";
import "./styles/survey.css";
import "./styles/reports.css";
import { boot } from "./lib/boot";
import { initCopyButtons } from "./lib/copy";

boot({
  ClockCheck: () => import("./components/ClockCheck.vue"),
  PushBell: () => import("./components/PushBell.vue"),
  WaiterQueue: () => import("./components/WaiterQueue.vue"),
  PrinterAlert: () => import("./components/PrinterAlert.vue"),
  TableHub: () => import("./components/TableHub.vue"),
  FloorMap: () => import("./components/FloorMap.vue"),
  FloorEditor: () => import("./components/FloorEditor.vue"),
  WaitlistBoard: () => import("./components/WaitlistBoard.vue"),
  WebOrdersBoard: () => import("./components/WebOrdersBoard.vue"),
  WebCourierBoard: () => import("./components/WebCourierBoard.vue"),
  SurveyMetrics: () => import("./components/SurveyMetrics.vue"),
  ConfirmDelete: () => import("./components/ConfirmDelete.vue"),
  ReportDates: () => import("./components/ReportDates.vue"),
});

// The Pix code of the bill settings page.
initCopyButtons();

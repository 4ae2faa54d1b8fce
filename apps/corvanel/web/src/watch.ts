// The watch page (/relogio): a waiter's live list of calls on a small screen.
import "./styles/base.css";
import "./styles/public.css";
import { boot } from "./lib/boot";

boot({});

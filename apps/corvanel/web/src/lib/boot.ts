// What every entry does when its page is ready: the layout's behaviours, the
// forms (the menu item form among them), dialogs, the PIN keypad and print buttons, the guest's language
// choice, then the islands.

import { initFormRecovery, initModals } from "./forms";
import { initLangChoice } from "./i18n";
import { initItemForms } from "./itemform";
import { mountEarlyIslands, mountIslands, preloadIslands, registerIslands, type IslandLoader } from "./islands";
import { whenParsed } from "./parsed";
import { initPinKeypad } from "./pin";
import { initPrintButtons } from "./print";
import { initShell } from "./shell";

export function boot(islands: Record<string, IslandLoader>): void {
  registerIslands(islands);
  whenParsed(() => {
    preloadIslands();
    if (initLangChoice()) return; // the page is being replaced by its version in the guest's language
    initShell();
    initModals();
    initFormRecovery();
    initItemForms();
    initPinKeypad();
    initPrintButtons();
    mountEarlyIslands();
    void mountIslands();
  });
}

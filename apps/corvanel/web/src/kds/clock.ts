// The board's clock (server time, ticking every second), provided by the
// board to the texts that follow it.
import type { InjectionKey, Ref } from "vue";

export const boardNow: InjectionKey<Ref<number>> = Symbol("kds-now");

// The courier's side of the deliveries page (/painel/pedidos-web/entregas):
// the board's JSON, the device's notification state and the talk with the
// service worker. A courier's page keeps on the device which transfer
// notices it already announced and whether the announcement rings and
// vibrates, under one key tagged with the notificationOwner the server gave
// (establishment:user). A different owner means another person signed in
// on this device: the state is dropped, never carried over. While the page
// is hidden, a new notice is handed to the service worker, which checks it
// against the server and shows it ("courier-transfer-notification").

export interface CourierAddress {
  street: string;
  number: string;
  complement: string;
  district: string;
  reference: string;
}

export interface CourierOrder {
  id: number;
  label: string;
  name: string;
  phone: string;
  phoneDisplay: string;
  address?: CourierAddress | null;
  dispatchedAt?: string | null;
  ifood?: boolean;
  ifoodAddress?: string;
  /** What is still to pay, to collect at the door; absent when nothing is. */
  toCollectCents?: number;
  verified?: boolean;
  /** Web rows: the payment the customer chose ("cash", "card", "pix"). */
  paymentMethod?: string;
  /** Web rows, cash: what the customer said they will hand over. */
  changeForCents?: number;
  /** Web rows, cash: the change to take along. */
  changeCents?: number;
}

export interface CourierNotice {
  id: number;
  orderId: number;
  label: string;
  direction: "received" | "removed";
  createdAt: string;
}

export interface CourierSnapshot {
  orders: CourierOrder[];
  notices?: CourierNotice[];
  notificationOwner?: string;
}

export const noticeTitles: Record<CourierNotice["direction"], string> = {
  received: "Pedido transferido para você",
  removed: "Pedido saiu da sua fila",
};

/** The device key of the courier page's notification state. */
export const storageKey = "corvanel-entregas-avisos";

/** How many announced notice ids the device keeps. */
export const keptIds = 200;

export interface LocalState {
  owner: string;
  /** Notices already announced on this device (by this page or another tab). */
  announced: number[];
  sound: boolean;
  vibration: boolean;
}

export function freshState(owner: string): LocalState {
  return { owner, announced: [], sound: true, vibration: true };
}

/**
 * The device's state for `owner`. A state kept for another owner (another
 * person who signed in here before) is dropped and a fresh one is stored;
 * `previous` names that other owner.
 */
export function loadState(storage: Storage | null, owner: string): { state: LocalState; previous: string | null } {
  let kept: Partial<LocalState> | null = null;
  try {
    const text = storage?.getItem(storageKey);
    kept = text ? (JSON.parse(text) as Partial<LocalState>) : null;
  } catch {
    kept = null;
  }
  if (kept && typeof kept === "object" && kept.owner === owner) {
    return {
      state: {
        owner,
        announced: Array.isArray(kept.announced) ? kept.announced.filter((n) => Number.isSafeInteger(n)) : [],
        sound: kept.sound !== false,
        vibration: kept.vibration !== false,
      },
      previous: null,
    };
  }
  const state = freshState(owner);
  saveState(storage, state);
  const previous = kept && typeof kept === "object" && typeof kept.owner === "string" ? kept.owner : null;
  return { state, previous };
}

export function saveState(storage: Storage | null, state: LocalState): void {
  try {
    storage?.setItem(storageKey, JSON.stringify({ ...state, announced: state.announced.slice(-keptIds) }));
  } catch {
    // A device without storage keeps the state for this page only.
  }
}

/** Notices of `notices` not announced yet, oldest first. */
export function unannounced(notices: readonly CourierNotice[], state: LocalState): CourierNotice[] {
  const done = new Set(state.announced);
  return notices.filter((n) => !done.has(n.id)).sort((a, b) => a.id - b.id);
}

/** The message the service worker takes to show a transfer notice. */
export interface WorkerNoticeMessage {
  type: "courier-transfer-notification";
  owner: string;
  noticeId: number;
  sound: boolean;
  vibration: boolean;
}

/** How long the page waits for the worker's answer. */
export const workerReplyMs = 10_000;

/**
 * Asks the service worker to show notice `noticeId`; resolves to its answer
 * (true when shown), false without a worker or an answer in time.
 */
export async function askWorker(
  msg: Omit<WorkerNoticeMessage, "type">,
  container: ServiceWorkerContainer | undefined = navigator.serviceWorker,
): Promise<boolean> {
  if (!container) return false;
  let worker: ServiceWorker | null = container.controller;
  if (!worker) {
    const reg = await Promise.race([
      container.ready,
      new Promise<null>((resolve) => setTimeout(() => resolve(null), workerReplyMs)),
    ]).catch(() => null);
    worker = reg?.active ?? null;
  }
  if (!worker) return false;
  const channel = new MessageChannel();
  const answer = new Promise<boolean>((resolve) => {
    const timer = setTimeout(() => resolve(false), workerReplyMs);
    channel.port1.onmessage = (ev: MessageEvent) => {
      clearTimeout(timer);
      channel.port1.close();
      resolve(!!(ev.data as { ok?: unknown } | null)?.ok);
    };
  });
  const message: WorkerNoticeMessage = { type: "courier-transfer-notification", ...msg };
  worker.postMessage(message, [channel.port2]);
  return answer;
}

/** Closes the shown transfer notices of `owner` (all of them, or those of `ids`). */
export async function closeShown(
  owner: string,
  ids: readonly number[] | null,
  container: ServiceWorkerContainer | undefined = navigator.serviceWorker,
): Promise<void> {
  try {
    const reg = await container?.getRegistration("/");
    const shown = (await reg?.getNotifications()) ?? [];
    const prefix = `courier-transfer-${owner}-`;
    for (const n of shown) {
      if (!n.tag.startsWith(prefix)) continue;
      if (ids && !ids.includes(Number(n.tag.slice(prefix.length)))) continue;
      n.close();
    }
  } catch {
    // Nothing to close on this device.
  }
}

/** Whether the page's address asks to open the notices (?avisos=1). */
export function wantsNotices(search: string): boolean {
  return new URLSearchParams(search).get("avisos") === "1";
}

/** The address of a delivery as one line. */
export function addressLine(a: CourierAddress | null | undefined): string {
  if (!a) return "";
  let s = [a.street, a.number].filter(Boolean).join(", ");
  if (a.complement) s += ` · ${a.complement}`;
  if (a.district) s += ` · ${a.district}`;
  return s;
}

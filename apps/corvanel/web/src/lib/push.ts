// Web push on the waiter panel: subscribing this browser to the server's
// notices (new and late calls, new and ready orders) and unsubscribing it.

import { api } from "./http";

export type PushSupport = "ok" | "insecure" | "unsupported";

/**
 * Push needs a secure page (https, or the PC itself: localhost, a name ending
 * in ".localhost", 127.0.0.1 or [::1]) and a browser with service workers,
 * push and notifications.
 */
export function pushSupport(win: Window = window): PushSupport {
  const { protocol, hostname } = win.location;
  const local =
    hostname === "localhost" ||
    hostname.endsWith(".localhost") ||
    hostname === "127.0.0.1" ||
    hostname === "[::1]" ||
    hostname === "::1";
  if (protocol !== "https:" && !local) return "insecure";
  if (!("serviceWorker" in win.navigator) || !("PushManager" in win) || !("Notification" in win)) return "unsupported";
  return "ok";
}

/** Decodes unpadded base64url (the server's public key) into bytes. */
export function base64UrlBytes(text: string): Uint8Array<ArrayBuffer> {
  const b64 = text.replace(/-/g, "+").replace(/_/g, "/");
  const bin = atob(b64 + "=".repeat((4 - (b64.length % 4)) % 4));
  const out = new Uint8Array(new ArrayBuffer(bin.length));
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export const permissionDenied = "Permissão negada. Autorize notificações nas configurações do navegador.";

async function currentSubscription(): Promise<PushSubscription | null> {
  const reg = await navigator.serviceWorker.getRegistration("/");
  return (await reg?.pushManager.getSubscription()) ?? null;
}

/** Whether this browser is subscribed now. */
export async function pushActive(): Promise<boolean> {
  if (Notification.permission !== "granted") return false;
  return (await currentSubscription()) !== null;
}

/** Turns notices on: permission, server key, worker, subscription, and the server's record of it. */
export async function enablePush(): Promise<void> {
  const permission = await Notification.requestPermission();
  if (permission !== "granted") throw new Error(permissionDenied);
  const { publicKey } = await api<{ publicKey: string }>("/api/push/vapid");
  await navigator.serviceWorker.register("/sw.js", { scope: "/" });
  const reg = await navigator.serviceWorker.ready;
  const existing = await reg.pushManager.getSubscription();
  const sub =
    existing ??
    (await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: base64UrlBytes(publicKey) }));
  try {
    await api("/api/push/subscribe", { method: "POST", body: sub.toJSON() });
  } catch (e) {
    // A subscription made just now that the server refused must not linger.
    if (!existing) await sub.unsubscribe().catch(() => false);
    throw e;
  }
}

/** Turns notices off: the server forgets the endpoint, then the browser drops the subscription. */
export async function disablePush(): Promise<void> {
  const sub = await currentSubscription();
  if (!sub) return;
  await api("/api/push/unsubscribe", { method: "POST", body: { endpoint: sub.endpoint } });
  await sub.unsubscribe();
}

// Service worker of the staff panel: shows the server's push notices and
// the courier transfer notices that the courier page asks for.
'use strict';

const ICON = '/static/logo-192.png';
const PANEL = '/painel';
const COURIER = '/painel/pedidos-web/entregas';
const OWNER = /^[1-9][0-9]*:[1-9][0-9]*$/;

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener('push', (event) => {
  let data;
  try {
    data = event.data ? event.data.json() : null;
  } catch (e) {
    return;
  }
  if (!data || typeof data !== 'object') return;
  const title = typeof data.title === 'string' && data.title ? data.title : 'Corvanel';
  const options = {
    body: typeof data.body === 'string' ? data.body : '',
    icon: ICON,
    data: { url: PANEL },
  };
  if (typeof data.tag === 'string' && data.tag) {
    options.tag = data.tag;
  }
  event.waitUntil(self.registration.showNotification(title, options));
});

// The courier page when `url` is exactly that page of this origin, else
// the panel.
function targetPath(url) {
  try {
    const u = new URL(url, self.location.origin);
    if (u.origin === self.location.origin && u.pathname === COURIER) return COURIER;
  } catch (e) {
    // falls through to the panel
  }
  return PANEL;
}

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const data = event.notification.data || {};
  const target = targetPath(data.url);
  event.waitUntil((async () => {
    const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    for (const client of windows) {
      let path;
      try {
        const u = new URL(client.url);
        if (u.origin !== self.location.origin) continue;
        path = u.pathname;
      } catch (e) {
        continue;
      }
      if (path !== target) continue;
      if (target === COURIER) {
        try {
          const moved = await client.navigate(COURIER + '?avisos=1');
          if (moved) return moved.focus();
        } catch (e) {
          // navigation refused: tell the page instead
        }
        client.postMessage({ type: 'courier-notice-open', courierOwner: data.courierOwner });
      }
      return client.focus();
    }
    return self.clients.openWindow(target === COURIER ? COURIER + '?avisos=1' : PANEL);
  })());
});

// Shows a courier transfer notice after checking it against the server's
// current list; answers {ok} on the reply port.
async function courierNotice(msg) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 8000);
  let answer;
  try {
    const res = await fetch(new URL('/api/pedidos-web/entregas', self.location.origin), {
      credentials: 'include',
      cache: 'no-store',
      redirect: 'error',
      headers: { Accept: 'application/json' },
      signal: controller.signal,
    });
    if (res.status !== 200) return false;
    answer = await res.json();
  } catch (e) {
    return false;
  } finally {
    clearTimeout(timer);
  }
  if (!answer || answer.notificationOwner !== msg.owner || !Array.isArray(answer.notices)) return false;
  const notice = answer.notices.find((n) => n && n.id === msg.noticeId &&
    (n.direction === 'received' || n.direction === 'removed') && typeof n.label === 'string');
  if (!notice) return false;
  const title = notice.direction === 'received' ? 'Pedido transferido para você' : 'Pedido saiu da sua fila';
  const options = {
    body: notice.label,
    tag: 'courier-transfer-' + msg.owner + '-' + msg.noticeId,
    icon: ICON,
    requireInteraction: true,
    silent: !msg.sound,
    data: { url: COURIER, courierOwner: msg.owner, noticeId: msg.noticeId },
  };
  if (msg.sound && msg.vibration) options.vibrate = [120, 80, 120];
  await self.registration.showNotification(title, options);
  return true;
}

self.addEventListener('message', (event) => {
  const msg = event.data;
  if (!msg || msg.type !== 'courier-transfer-notification') return;
  const port = event.ports && event.ports[0];
  const reply = (ok) => { if (port) port.postMessage({ ok }); };
  let fromCourierPage = false;
  try {
    const u = new URL(event.source && event.source.url);
    fromCourierPage = u.origin === self.location.origin && u.pathname === COURIER;
  } catch (e) {
    fromCourierPage = false;
  }
  const valid = fromCourierPage && typeof msg.owner === 'string' && OWNER.test(msg.owner) &&
    Number.isSafeInteger(msg.noticeId) && msg.noticeId > 0 &&
    typeof msg.sound === 'boolean' && typeof msg.vibration === 'boolean';
  if (!valid) {
    reply(false);
    return;
  }
  event.waitUntil(courierNotice(msg).then(reply, () => reply(false)));
});

#pragma once
// The waitlist module: walk-in groups queue for a table. Guests join by the
// establishment's QR link (/fila?c=<join token>) and follow their ticket at
// /fila/acompanhar?s=<ticket token>; the public API lives under
// /api/public/fila (waitlist_public.cpp). Staff work the queue on the board
// /painel/fila with its API under /api/fila (waitlist_staff.cpp, island
// WaitlistBoard, a side-menu line while the waitlist is on); a TV at the door
// shows the calls and the join QR at /tv/{token}/fila behind the TV link and
// PIN of the call monitor (waitlist_tv.cpp, a board of the TV module's shell
// tvBoard: island WaitlistTv on the TV frame TvShell that the call monitor
// shares).
//
// Managers read the waitlist's indicators, download the join QR code and
// print the door poster on the admin page /admin/fila; administrators set
// its options and generate or disable the join link there (waitlist_admin.cpp,
// with the side-menu line "Fila de espera" under "Módulos").
//
// What it registers: the guest, staff, TV and admin routes and their pages;
// the path rules (the staff API under /api/fila and the guest's contact form
// only over HTTPS); the flash texts of the admin page; the minute job waitlistTick
// (the store's housekeeping: timeouts, day-end expiry, erasure of personal
// data, link revocation) and the hourly job waitlistPurge (history retention),
// in the places the module list gives them; the stream kind "waitlist",
// shown on staff streams only, as the SSE event "waitlist" with {}; and the
// bus event waitlist::WaitlistChanged, which the realtime hub relays as a
// "waitlist" event with no record. Every change of a queue is announced by
// that event after its commit; every listener reads the queue again (the
// event carries nothing), and nothing of the waitlist is cached.
//
// The context is provided as a service (waitlistContext), so that other modules
// (the webhook feed) can load a view with waitlistLoad outside a request.

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::waitlist {

// Registers the waitlist's routes, page, jobs, stream kind and bus relay.
void registerWaitlist(Registrar& r);

}  // namespace corvanel::web::waitlist

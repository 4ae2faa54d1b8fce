// The staff's queue of open calls, shared by the waiter panel's island and
// the watch page: the snapshot of /api/calls and the stream's "call" events
// merged by change number, oldest call first.

export interface QueueCall {
  id: number;
  changeSeq: number;
  status: string;
  createdAt: string;
}

/** A call stays in the queue while it is pending or acknowledged. */
export function isOpen(c: QueueCall): boolean {
  return c.status === "pending" || c.status === "acknowledged";
}

/** The open calls of a snapshot, by id. */
export function snapshotCalls<C extends QueueCall>(list: readonly C[] | undefined): Map<number, C> {
  const out = new Map<number, C>();
  for (const c of list ?? []) if (isOpen(c)) out.set(c.id, c);
  return out;
}

/**
 * The queue after `c`: a copy with `c` in it (or without it once it is
 * closed), or null when the queue already holds that change or a later one.
 */
export function applyCall<C extends QueueCall>(calls: ReadonlyMap<number, C>, c: C): Map<number, C> | null {
  const known = calls.get(c.id);
  if (known && known.changeSeq >= c.changeSeq) return null;
  const next = new Map(calls);
  if (isOpen(c)) next.set(c.id, c);
  else next.delete(c.id);
  return next;
}

/** Oldest first; the id breaks ties. */
export function ordered<C extends QueueCall>(calls: ReadonlyMap<number, C>): C[] {
  return Array.from(calls.values()).sort((a, b) => Date.parse(a.createdAt) - Date.parse(b.createdAt) || a.id - b.id);
}

// The floor map's and the plan editor's rules that do not touch the page:
// grid rectangles, where unplaced tables are drawn, what state a table is
// in, and the request bodies of the plan save and the table moves.

export interface FloorSector {
  id: number | null;
  name: string;
  cols: number;
  rows: number;
}

export interface FloorPlace {
  id: number;
  label: string;
  sectorId: number | null;
  sectorName: string;
  x: number | null;
  y: number | null;
  w: number;
  h: number;
  shape: string;
  seats: number;
}

export interface FloorBill {
  id: number;
  openedAt: string;
  people: number;
  state: "due" | "paid" | "overpaid" | "empty";
  requestedMethod: string;
  requestedSplit: number;
  totalCents?: number;
  paidCents?: number;
  balanceCents?: number;
}

export interface FloorTable extends FloorPlace {
  pendingOrders: number;
  preparingOrders: number;
  readyOrders: number;
  unconfirmedOrders: number;
  waiterCalls: number;
  billRequested: boolean;
  occupiedSince: string | null;
  bill: FloorBill | null;
}

export interface FloorSnapshot {
  sectors: FloorSector[];
  tables: FloorTable[];
  permissions: { amounts: boolean; move: boolean; layout: boolean };
  billsEnabled: boolean;
  requireConfirmation: boolean;
  alertMinutes: number;
  serverTime: string;
}

export interface FloorLimits {
  minGrid: number;
  maxGrid: number;
  maxSize: number;
  maxSeats: number;
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The events of the staff stream after which the map reads its snapshot again. */
export const reloadEvents = ["floor", "floor_resync", "call", "order", "bill"] as const;

/** Rectangles that share a cell; touching edges do not count. */
export function overlaps(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

/** The rectangle lies inside a grid of `cols` × `rows`. */
export function fits(r: Rect, cols: number, rows: number): boolean {
  return r.x >= 0 && r.y >= 0 && r.w >= 1 && r.h >= 1 && r.x + r.w <= cols && r.y + r.h <= rows;
}

/** The key of a sector's plan: its id, or "none" for the tables without sector. */
export function sectorKey(id: number | null): string {
  return id === null ? "none" : String(id);
}

/**
 * Where each table of one plan is drawn: placed tables where they are, then
 * every unplaced table (in list order) at the first free spot scanning rows
 * from the top-left; a table that finds no spot in the grid goes below it,
 * and `rows` grows to hold it. Only the drawing changes, never the plan.
 */
export function arrange<T extends FloorPlace>(
  tables: T[],
  cols: number,
  rows: number,
): { cells: Map<number, Rect>; rows: number } {
  const cells = new Map<number, Rect>();
  const taken: Rect[] = [];
  for (const t of tables) {
    if (t.x === null || t.y === null) continue;
    const r = { x: t.x, y: t.y, w: t.w, h: t.h };
    cells.set(t.id, r);
    taken.push(r);
  }
  let height = rows;
  for (const t of tables) {
    if (t.x !== null && t.y !== null) continue;
    const w = Math.min(Math.max(t.w, 1), cols);
    const h = Math.max(t.h, 1);
    let spot: Rect | null = null;
    for (let y = 0; !spot; y++) {
      for (let x = 0; x + w <= cols; x++) {
        const r = { x, y, w, h };
        if (!taken.some((o) => overlaps(o, r))) {
          spot = r;
          break;
        }
      }
    }
    cells.set(t.id, spot);
    taken.push(spot);
    height = Math.max(height, spot.y + spot.h);
  }
  return { cells, rows: height };
}

export type TableState = "free" | "ordering" | "occupied" | "bill";

/** What a table shows: free, with orders only, with a bill, or asking for the bill. */
export function tableState(t: FloorTable): TableState {
  if (t.billRequested) return "bill";
  if (t.bill) return "occupied";
  if (t.pendingOrders + t.preparingOrders + t.readyOrders > 0) return "ordering";
  return "free";
}

/** Whole minutes the table has been occupied at `serverNow` (ms); null when free. */
export function occupiedMinutes(t: FloorTable, serverNow: number): number | null {
  if (!t.occupiedSince) return null;
  const since = Date.parse(t.occupiedSince);
  if (Number.isNaN(since)) return null;
  return Math.max(0, Math.floor((serverNow - since) / 60000));
}

/** The long-occupation alert: occupied for more than `alertMinutes` (0 turns it off). */
export function longOccupied(t: FloorTable, serverNow: number, alertMinutes: number): boolean {
  const m = occupiedMinutes(t, serverNow);
  if (m === null || alertMinutes <= 0) return false;
  return serverNow - Date.parse(t.occupiedSince as string) > alertMinutes * 60000;
}

/** "1h05" or "12 min". */
export function minutesText(m: number): string {
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)}h${String(m % 60).padStart(2, "0")}`;
}

/** Cents as "R$ 1.234,56". */
export function money(cents: number): string {
  const sign = cents < 0 ? "-" : "";
  const abs = Math.abs(cents);
  const reais = Math.floor(abs / 100)
    .toString()
    .replace(/\B(?=(\d{3})+(?!\d))/g, ".");
  return `${sign}R$ ${reais},${String(abs % 100).padStart(2, "0")}`;
}

/** The save request of one sector plan, tables in the order given. */
export function planBody(sectorId: number | null, cols: number, rows: number, tables: FloorPlace[]) {
  return {
    sectorId,
    cols,
    rows,
    tables: tables.map((t) => ({
      id: t.id,
      x: t.x,
      y: t.y,
      w: t.w,
      h: t.h,
      shape: t.shape,
      seats: t.seats,
    })),
  };
}

/**
 * Whether `id` may take the rectangle on its plan: inside the grid and over
 * no other placed table of the same plan.
 */
export function canPlace(tables: FloorPlace[], id: number, r: Rect, cols: number, rows: number): boolean {
  if (!fits(r, cols, rows)) return false;
  return !tables.some((t) => t.id !== id && t.x !== null && t.y !== null && overlaps({ x: t.x, y: t.y, w: t.w, h: t.h }, r));
}

/** The tables placed outside a grid made smaller, which the save would refuse. */
export function outside(tables: FloorPlace[], cols: number, rows: number): FloorPlace[] {
  return tables.filter((t) => t.x !== null && t.y !== null && !fits({ x: t.x, y: t.y, w: t.w, h: t.h }, cols, rows));
}

export interface SplitLine {
  orderItemId: number;
  quantity: number; // chosen units; 0 leaves the line
  of: number; // units on the line
}

/** The split request: the chosen lines (the whole line as quantity 0) and the people who move. */
export function splitBody(from: number, to: number, people: number, lines: SplitLine[]) {
  return {
    fromTableId: from,
    toTableId: to,
    people,
    items: lines
      .filter((l) => l.quantity > 0)
      .map((l) => ({ orderItemId: l.orderItemId, quantity: l.quantity >= l.of ? 0 : l.quantity })),
  };
}

/** The server's refusals of a split, shown beside the field they concern. */
export const splitPeopleMessage = "Informe quantas pessoas mudam de mesa; pelo menos uma precisa ficar.";
export const splitItemsMessage =
  "Há item que não pode ser movido: confira se ele ainda está na mesa de origem e a quantidade.";

/** How many of a bill's people may go to another table: at least one stays (the server takes at most 998). */
export function splitPeopleMax(billPeople: number): number {
  return Math.max(0, Math.min(billPeople - 1, 998));
}

/** The limit said beside "Pessoas que mudam de mesa". */
export function splitPeopleHint(billPeople: number): string {
  if (billPeople <= 0) return "Deixe 0: a conta não tem pessoas.";
  if (billPeople === 1) return "Deixe 0: a conta tem uma pessoa, e ela fica.";
  return `De 0 a ${splitPeopleMax(billPeople)}: a conta tem ${billPeople} pessoas e pelo menos uma fica.`;
}

/** A count typed in a number field: an empty field is 0; anything but a whole number is NaN. */
function count(v: number | string): number {
  if (v === "") return 0;
  const n = typeof v === "number" ? v : Number(v);
  return Number.isInteger(n) ? n : NaN;
}

export type SplitProblem = { field: "people"; message: string } | { field: "items"; orderItemId: number; message: string };

/**
 * What the split form refuses before sending, with the server's own words:
 * people beyond the bill's limit (or not a whole number), or a line with more
 * units than it has (splitBody would take that as the whole line). Null when
 * the form may be sent.
 */
export function splitProblem(people: number | string, billPeople: number, lines: SplitLine[]): SplitProblem | null {
  const bad = lines.find((l) => {
    const q = count(l.quantity);
    return !(q >= 0 && q <= l.of);
  });
  if (bad) return { field: "items", orderItemId: bad.orderItemId, message: splitItemsMessage };
  const p = count(people);
  if (!(p >= 0 && p <= splitPeopleMax(billPeople))) return { field: "people", message: splitPeopleMessage };
  return null;
}

/** The tables of a plan not wholly in its frame's view, by side. */
export function outOfView(
  view: { left: number; width: number },
  tables: { label: string; left: number; width: number }[],
): { left: string[]; right: string[] } {
  const out = { left: [] as string[], right: [] as string[] };
  for (const t of tables) {
    if (t.left < view.left - 1) out.left.push(t.label);
    else if (t.left + t.width > view.left + view.width + 1) out.right.push(t.label);
  }
  return out;
}

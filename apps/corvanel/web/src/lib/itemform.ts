// The menu item form (data-item-form): a live counter of the description's
// characters (which other forms share through data-char-counters), option rows added with their default group, and a chosen photo
// shrunk in the browser before it is sent. A photo still too large is taken
// out of the form and named, next to the field and, through the hidden
// image_refused, on the page that answers the save. Without scripts the form
// still posts as it stands: the page always carries one blank row per option
// kind.

/** Longest side a photo keeps when it is sent. */
export const maxPhotoSide = 1200;
/** The largest photo the server accepts. */
export const maxPhotoBytes = 1048576;
export const photoTooLarge = "Imagem muito grande (máximo 1 MB).";

/** What the page says of a photo it refused (the server says the same after the save). */
export function photoRefused(name: string): string {
  return `A foto «${name}» não foi enviada: ${photoTooLarge}`;
}

/** The size that fits `w` × `h` within `max` on its longer side, or null when it already fits. */
export function shrunkSize(w: number, h: number, max = maxPhotoSide): { width: number; height: number } | null {
  const longer = Math.max(w, h);
  if (longer <= max) return null;
  const scale = max / longer;
  return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
}

/** Characters as a person counts them (code points, as the server does). */
export function charCount(text: string): number {
  return Array.from(text).length;
}

function wireCounter(form: HTMLFormElement): void {
  form.querySelectorAll<HTMLTextAreaElement>("textarea[data-char-counter]").forEach((area) => {
    const out = form.ownerDocument.getElementById(area.dataset.charCounter ?? "");
    if (!out) return;
    const update = () => (out.textContent = String(charCount(area.value)));
    area.addEventListener("input", update);
    update();
  });
}

/** Adds a row of the kind with the group's default name, an empty name and the price "0,00". */
export function addOptionRow(box: HTMLElement): HTMLElement | null {
  const kind = box.dataset.kind ?? "";
  const rows = box.querySelectorAll<HTMLElement>("[data-option-row]");
  const last = rows[rows.length - 1];
  if (!kind || !last) return null;
  const row = last.cloneNode(true) as HTMLElement;
  const set = (suffix: string, value: string) => {
    const input = row.querySelector<HTMLInputElement>(`input[name="${kind}_${suffix}"]`);
    if (input) input.value = value;
  };
  set("group", box.dataset.defaultGroup ?? "");
  set("name", "");
  set("price", "0,00");
  last.after(row);
  row.querySelector<HTMLInputElement>(`input[name="${kind}_name"]`)?.focus();
  return row;
}

function wireOptions(form: HTMLFormElement): void {
  form.querySelectorAll<HTMLElement>("[data-option-rows]").forEach((box) => {
    box.querySelector<HTMLButtonElement>("[data-add-option]")?.addEventListener("click", (ev) => {
      ev.preventDefault();
      addOptionRow(box);
    });
  });
}

/** Draws the picture at most maxPhotoSide on its longer side and encodes it as JPEG at quality 0.85. */
async function shrinkPhoto(file: File): Promise<File> {
  const bitmap = await createImageBitmap(file);
  const size = shrunkSize(bitmap.width, bitmap.height);
  if (!size) {
    bitmap.close();
    return file;
  }
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  canvas.getContext("2d")?.drawImage(bitmap, 0, 0, size.width, size.height);
  bitmap.close();
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.85));
  if (!blob) return file;
  const name = file.name.replace(/\.[^.]*$/, "") + ".jpg";
  return new File([blob], name, { type: "image/jpeg" });
}

function wirePhoto(form: HTMLFormElement): void {
  const input = form.querySelector<HTMLInputElement>("input[type=file][data-shrink-image]");
  if (!input) return;
  const error = form.querySelector<HTMLElement>("[data-image-error]");
  const refused = form.querySelector<HTMLInputElement>("input[data-image-refused]");
  const submit = form.querySelector<HTMLButtonElement>("button[type=submit]");
  const show = (text: string) => {
    if (!error) return;
    error.textContent = text;
    error.hidden = !text;
  };
  input.addEventListener("change", async () => {
    show("");
    if (refused) refused.value = "";
    const file = input.files?.[0];
    if (!file) return;
    if (submit) submit.disabled = true;
    try {
      let sent = file;
      try {
        sent = await shrinkPhoto(file);
      } catch {
        sent = file; // not a picture the browser reads: the server judges it
      }
      if (sent.size > maxPhotoBytes) {
        input.value = "";
        show(photoRefused(file.name));
        if (refused) refused.value = file.name;
        return;
      }
      if (sent !== file) {
        const list = new DataTransfer();
        list.items.add(sent);
        input.files = list.files;
      }
    } finally {
      if (submit) submit.disabled = false;
    }
  });
}

/** Wires every item form of the page, and the character counters of the other forms that ask for them (data-char-counters). */
export function initItemForms(doc: Document = document): void {
  doc.querySelectorAll<HTMLFormElement>("form[data-item-form]").forEach((form) => {
    wireCounter(form);
    wireOptions(form);
    wirePhoto(form);
  });
  doc.querySelectorAll<HTMLFormElement>("form[data-char-counters]:not([data-item-form])").forEach(wireCounter);
}

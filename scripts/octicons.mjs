// Writes the renderer's icon file: {name: {heights: {"16": {width, path}}}}
// from the build data of @primer/octicons, with our "cup" icon added.
// Usage: node scripts/octicons.mjs <data.json> <out.json>
import { readFileSync, writeFileSync } from "node:fs";

const [source, target] = process.argv.slice(2);
const data = JSON.parse(readFileSync(source, "utf8"));

const icons = {};
for (const [name, icon] of Object.entries(data)) {
  const heights = {};
  for (const [height, size] of Object.entries(icon.heights)) {
    heights[height] = { width: size.width, path: size.path };
  }
  icons[name] = { heights };
}

// A cup on a saucer, drawn on the 16-pixel grid and scaled for 24.
const cup =
  "M2 3H12V8.5A4.5 4.5 0 0 1 7.5 13H6.5A4.5 4.5 0 0 1 2 8.5Z" +
  "M3.5 4.5V8.5A3 3 0 0 0 6.5 11.5H7.5A3 3 0 0 0 10.5 8.5V4.5Z" +
  "M12 5H12.75A2.25 2.25 0 0 1 12.75 9.5H12V8H12.75A0.75 0.75 0 0 0 12.75 6.5H12Z" +
  "M1.75 14.5H12.25A0.75 0.75 0 0 1 12.25 16H1.75A0.75 0.75 0 0 1 1.75 14.5Z";
icons.cup ??= {
  heights: {
    16: { width: 16, path: `<path fill-rule="evenodd" d="${cup}"></path>` },
    24: { width: 24, path: `<path fill-rule="evenodd" transform="scale(1.5)" d="${cup}"></path>` },
  },
};

const names = Object.keys(icons).sort();
const lines = names.map((n) => `${JSON.stringify(n)}:${JSON.stringify(icons[n])}`);
writeFileSync(target, `{\n${lines.join(",\n")}\n}\n`);
console.log(`octicons: ${names.length} icons written to ${target}`);

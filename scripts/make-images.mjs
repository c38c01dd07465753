// Draws the page's two bitmaps into ui/: the grey page icon (computed here,
// written as grey + alpha) and the product logo (drawn by headless chromium
// from the markup below, written as RGBA).
// Run: node scripts/make-images.mjs
import { writeFile } from "node:fs/promises";
import { deflateSync } from "node:zlib";
import { launchChromium } from "../tests/ui/support/chromium.mjs";

const ui = new URL("../ui/", import.meta.url);

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// Colour type 4: one grey and one alpha byte per pixel.
function greyAlphaPng(width, height, pixel) {
  const raw = Buffer.alloc((width * 2 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 2 + 1);
    for (let x = 0; x < width; x++) {
      const [grey, alpha] = pixel(x, y);
      raw[row + 1 + x * 2] = grey;
      raw[row + 2 + x * 2] = alpha;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 4;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Signed distances: negative inside.
const circle = (cx, cy, r) => (x, y) => Math.hypot(x - cx, y - cy) - r;
const roundedBox = (cx, cy, hw, hh, r) => (x, y) => {
  const qx = Math.abs(x - cx) - hw + r;
  const qy = Math.abs(y - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
};
const union = (...shapes) => (x, y) => Math.min(...shapes.map((s) => s(x, y)));
const cut = (shape, ...holes) => (x, y) => Math.max(shape(x, y), ...holes.map((h) => -h(x, y)));

// A robot head: antenna, face with two eyes and a mouth cut out.
const robot = cut(
  union(
    roundedBox(64, 74, 48, 40, 18),
    roundedBox(64, 26, 3.5, 10, 3),
    circle(64, 15, 8),
    roundedBox(13, 74, 6, 14, 4),
    roundedBox(115, 74, 6, 14, 4),
  ),
  circle(46, 68, 10),
  circle(82, 68, 10),
  roundedBox(64, 96, 16, 4.5, 4.5),
);

function coverage(shape, x, y) {
  const n = 4;
  let inside = 0;
  for (let i = 0; i < n; i++) {
    for (let j = 0; j < n; j++) {
      if (shape(x + (i + 0.5) / n, y + (j + 0.5) / n) <= 0) inside++;
    }
  }
  return inside / (n * n);
}

const favicon = greyAlphaPng(128, 128, (x, y) => [0x5b, Math.round(255 * coverage(robot, x, y))]);
await writeFile(new URL("favicon.png", ui), favicon);

const logoMarkup = `<!doctype html>
<html><head><style>
  html, body { margin: 0; background: transparent; }
  .logo { width: 281px; height: 73px; display: flex; align-items: center; gap: 11px;
          padding-left: 12px; box-sizing: border-box; font-family: "DejaVu Sans", "Liberation Sans", sans-serif; }
  .mark { width: 52px; height: 52px; flex: none; }
  .words { display: flex; flex-direction: column; line-height: 1; }
  .name { color: #0d47a1; font-size: 31px; font-weight: 800; letter-spacing: 1.5px; }
  .tag { color: #d08a1f; font-size: 17px; font-weight: 600; letter-spacing: 0.6px; margin-top: 4px; }
</style></head><body>
<div class="logo">
  <svg class="mark" viewBox="0 0 52 52" xmlns="http://www.w3.org/2000/svg">
    <rect x="0" y="0" width="52" height="52" rx="14" fill="#0d47a1"/>
    <rect x="24.5" y="7" width="3" height="8" rx="1.5" fill="#ecb966"/>
    <circle cx="26" cy="7" r="3.6" fill="#ecb966"/>
    <rect x="9" y="15" width="34" height="27" rx="8" fill="#fbfaf8"/>
    <circle cx="19.5" cy="26.5" r="4" fill="#0d47a1"/>
    <circle cx="32.5" cy="26.5" r="4" fill="#0d47a1"/>
    <rect x="20" y="34" width="12" height="3" rx="1.5" fill="#0d47a1"/>
  </svg>
  <div class="words"><span class="name">QUIBEL</span><span class="tag">activities</span></div>
</div>
</body></html>`;

const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 281, height: 73 }, deviceScaleFactor: 1 });
  await page.setContent(logoMarkup);
  const logo = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 281, height: 73 } });
  if (logo.readUInt32BE(16) !== 281 || logo.readUInt32BE(20) !== 73 || logo[25] !== 6) {
    throw new Error("the logo did not come out as a 281 x 73 RGBA image");
  }
  await writeFile(new URL("Logo_QUIBELactivities.png", ui), logo);
} finally {
  await browser.close();
}

#!/usr/bin/env node
// Draws the two 360 x 800 background pictures of the application frame from
// the public Natural Earth shapes (world-atlas) and has Debian's chromium
// rasterise them: "/icons/dashboard-bg.png" (a dark blue map of central Europe,
// behind the connection screen) and "/icons/bg-blue.png" (a lighter blue with a
// faint world map and dashed arcs, behind every other screen). The outputs are
// committed; run this again only to change the artwork.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { geoMercator, geoNaturalEarth1, geoPath } from "d3-geo";
import { feature, mesh } from "topojson-client";
import { chromium } from "playwright-core";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const atlas = (name) => JSON.parse(readFileSync(join(ui, "node_modules/world-atlas", name), "utf8"));
const W = 360;
const H = 800;

function dashboard() {
  const topo = atlas("countries-50m.json");
  const land = feature(topo, topo.objects.countries);
  const borders = mesh(topo, topo.objects.countries, (a, b) => a !== b);
  const projection = geoMercator().center([13, 49.5]).scale(2300).translate([W / 2, H * 0.42]);
  const path = geoPath(projection);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">
  <defs>
    <linearGradient id="sea" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#0B1A4A"/><stop offset="1" stop-color="#050B26"/>
    </linearGradient>
    <radialGradient id="glow" cx="0.5" cy="0.42" r="0.6">
      <stop offset="0" stop-color="#2761FC" stop-opacity="0.28"/><stop offset="1" stop-color="#2761FC" stop-opacity="0"/>
    </radialGradient>
    <linearGradient id="fade" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0.55" stop-color="#050B26" stop-opacity="0"/><stop offset="1" stop-color="#050B26" stop-opacity="0.85"/>
    </linearGradient>
  </defs>
  <rect width="${W}" height="${H}" fill="url(#sea)"/>
  <path d="${path(land)}" fill="#162B6E"/>
  <path d="${path(borders)}" fill="none" stroke="#2A4698" stroke-width="0.8"/>
  <rect width="${W}" height="${H}" fill="url(#glow)"/>
  <rect width="${W}" height="${H}" fill="url(#fade)"/>
</svg>`;
}

function blue() {
  const topo = atlas("land-110m.json");
  const all = feature(topo, topo.objects.land).features[0].geometry;
  // Antarctica's ring wraps the pole and would flood the picture; it is off-screen anyway.
  const land = { type: "MultiPolygon", coordinates: all.coordinates.filter((poly) => poly[0].every(([, lat]) => lat > -60)) };
  const projection = geoNaturalEarth1().rotate([-20, 0]).scale(150).translate([W / 2, H * 0.3]);
  const path = geoPath(projection);
  // Dashed arcs between a few cities, bowed upwards like flight paths.
  const cities = [[-74, 40.7], [-0.1, 51.5], [13.4, 52.5], [37.6, 55.8], [77.2, 28.6], [139.7, 35.7], [151.2, -33.9], [-46.6, -23.5], [18.4, -33.9]];
  const pairs = [[0, 1], [1, 4], [2, 5], [3, 6], [7, 8], [0, 7], [8, 4]];
  const arcs = pairs.map(([a, b]) => {
    const [x1, y1] = projection(cities[a]);
    const [x2, y2] = projection(cities[b]);
    const lift = Math.hypot(x2 - x1, y2 - y1) * 0.35;
    return `M${x1.toFixed(1)} ${y1.toFixed(1)}Q${((x1 + x2) / 2).toFixed(1)} ${(Math.min(y1, y2) - lift).toFixed(1)} ${x2.toFixed(1)} ${y2.toFixed(1)}`;
  });
  const dots = cities.map((c) => projection(c)).map(([x, y]) => `<circle cx="${x.toFixed(1)}" cy="${y.toFixed(1)}" r="2.2" fill="#fff" fill-opacity="0.55"/>`);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0.3" y2="1">
      <stop offset="0" stop-color="#4A7DFF"/><stop offset="0.6" stop-color="#2761FC"/><stop offset="1" stop-color="#1D4FD8"/>
    </linearGradient>
  </defs>
  <rect width="${W}" height="${H}" fill="url(#sky)"/>
  <path d="${path(land)}" fill="#fff" fill-opacity="0.09"/>
  <g fill="none" stroke="#fff" stroke-opacity="0.35" stroke-width="1" stroke-dasharray="3 4">${arcs.map((d) => `<path d="${d}"/>`).join("")}</g>
  ${dots.join("")}
</svg>`;
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
try {
  const page = await browser.newPage({ viewport: { width: W, height: H }, deviceScaleFactor: 1 });
  for (const [name, svg] of [["dashboard-bg.png", dashboard()], ["bg-blue.png", blue()]]) {
    await page.setContent(`<!doctype html><html><body style="margin:0">${svg}</body></html>`);
    writeFileSync(join(ui, "public/icons", name), await page.screenshot({ clip: { x: 0, y: 0, width: W, height: H } }));
  }
} finally {
  await browser.close();
}
console.log("drew dashboard-bg.png and bg-blue.png");

#!/usr/bin/env node
// Makes the world map's data file, public/maps/ne_110m_admin_0_countries.geojson,
// from Natural Earth's 1:110m admin-0 countries as world-atlas ships them
// (TopoJSON, numeric ISO 3166-1 ids and short names), and writes its SHA-256
// beside it together with the data's licence note. The outputs are committed;
// run this again only after changing world-atlas. With --check it rebuilds in
// memory and fails when the committed files differ.
//
// The map matches countries by ISO_A2, so every feature gets its alpha-2 code
// from the table below. Natural Earth's own file marks France and Norway "-99"
// (their sovereign units have overseas parts); here they carry "FR" and "NO",
// since both are countries the provider serves and would otherwise never light up.
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { geoArea, geoCentroid } from "d3-geo";
import { feature } from "topojson-client";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const source = join(ui, "node_modules/world-atlas/countries-110m.json");
const outDir = join(ui, "public/maps");
const dataFile = "ne_110m_admin_0_countries.geojson";

// ISO 3166-1 numeric -> alpha-2, for every id world-atlas uses.
const ALPHA2 = {
  "004": "AF", "008": "AL", "010": "AQ", "012": "DZ", "024": "AO", "031": "AZ", "032": "AR", "036": "AU",
  "040": "AT", "044": "BS", "050": "BD", "051": "AM", "056": "BE", "064": "BT", "068": "BO", "070": "BA",
  "072": "BW", "076": "BR", "084": "BZ", "090": "SB", "096": "BN", "100": "BG", "104": "MM", "108": "BI",
  "112": "BY", "116": "KH", "120": "CM", "124": "CA", "140": "CF", "144": "LK", "148": "TD", "152": "CL",
  "156": "CN", "158": "TW", "170": "CO", "178": "CG", "180": "CD", "188": "CR", "191": "HR", "192": "CU",
  "196": "CY", "203": "CZ", "204": "BJ", "208": "DK", "214": "DO", "218": "EC", "222": "SV", "226": "GQ",
  "231": "ET", "232": "ER", "233": "EE", "238": "FK", "242": "FJ", "246": "FI", "250": "FR", "260": "TF",
  "262": "DJ", "266": "GA", "268": "GE", "270": "GM", "275": "PS", "276": "DE", "288": "GH", "300": "GR",
  "304": "GL", "320": "GT", "324": "GN", "328": "GY", "332": "HT", "340": "HN", "348": "HU", "352": "IS",
  "356": "IN", "360": "ID", "364": "IR", "368": "IQ", "372": "IE", "376": "IL", "380": "IT", "384": "CI",
  "388": "JM", "392": "JP", "398": "KZ", "400": "JO", "404": "KE", "408": "KP", "410": "KR", "414": "KW",
  "417": "KG", "418": "LA", "422": "LB", "426": "LS", "428": "LV", "430": "LR", "434": "LY", "440": "LT",
  "442": "LU", "450": "MG", "454": "MW", "458": "MY", "466": "ML", "478": "MR", "484": "MX", "496": "MN",
  "498": "MD", "499": "ME", "504": "MA", "508": "MZ", "512": "OM", "516": "NA", "524": "NP", "528": "NL",
  "540": "NC", "548": "VU", "554": "NZ", "558": "NI", "562": "NE", "566": "NG", "578": "NO", "586": "PK",
  "591": "PA", "598": "PG", "600": "PY", "604": "PE", "608": "PH", "616": "PL", "620": "PT", "624": "GW",
  "626": "TL", "630": "PR", "634": "QA", "642": "RO", "643": "RU", "646": "RW", "682": "SA", "686": "SN",
  "688": "RS", "694": "SL", "703": "SK", "704": "VN", "705": "SI", "706": "SO", "710": "ZA", "716": "ZW",
  "724": "ES", "728": "SS", "729": "SD", "732": "EH", "740": "SR", "748": "SZ", "752": "SE", "756": "CH",
  "760": "SY", "762": "TJ", "764": "TH", "768": "TG", "780": "TT", "784": "AE", "788": "TN", "792": "TR",
  "795": "TM", "800": "UG", "804": "UA", "807": "MK", "818": "EG", "826": "GB", "834": "TZ", "840": "US",
  "854": "BF", "858": "UY", "860": "UZ", "862": "VE", "887": "YE", "894": "ZM",
};
// Countries whose centroid lies far from their main land: France's lies in the
// Atlantic (French Guiana and Corsica pull it about 9 degrees west), Norway's is
// pulled north by Svalbard. The map flies to the centre of their largest part,
// written as CENTRE [longitude, latitude].
const CENTRE_ON_MAIN_LAND = ["FR", "NO"];

/** The centroid of a multi-polygon's largest part, rounded to 0.01 degree. */
function mainLandCentre(geometry) {
  if (geometry.type !== "MultiPolygon") throw new Error("a centre override needs a country of several parts");
  const parts = geometry.coordinates.map((coordinates) => ({ type: "Polygon", coordinates }));
  const largest = parts.reduce((a, b) => (geoArea(b) > geoArea(a) ? b : a));
  return geoCentroid(largest).map((x) => Math.round(x * 100) / 100);
}

// Features without a numeric id, by their world-atlas name: Natural Earth's codes.
const BY_NAME = { Kosovo: "XK", "N. Cyprus": "-99", Somaliland: "-99" };

const round = (n) => Math.round(n * 1e4) / 1e4;
const roundCoords = (c) => (typeof c[0] === "number" ? c.map(round) : c.map(roundCoords));

function build() {
  const topology = JSON.parse(readFileSync(source, "utf8"));
  const countries = feature(topology, topology.objects.countries);
  let [w, s, e, n] = [Infinity, Infinity, -Infinity, -Infinity];
  const features = countries.features.map((f) => {
    const name = f.properties.name;
    const code = f.id === undefined ? BY_NAME[name] : ALPHA2[f.id];
    if (code === undefined) throw new Error(`no ISO_A2 for ${f.id ?? "(no id)"} ${name}`);
    const coordinates = roundCoords(f.geometry.coordinates);
    for (const [x, y] of coordinates.flat(f.geometry.type === "Polygon" ? 1 : 2)) {
      [w, s, e, n] = [Math.min(w, x), Math.min(s, y), Math.max(e, x), Math.max(n, y)];
    }
    const centre = CENTRE_ON_MAIN_LAND.includes(code) ? { CENTRE: mainLandCentre(f.geometry) } : {};
    return {
      type: "Feature",
      properties: { NAME: name, ISO_A2: code, ISO_N3: f.id ?? "-99", ...centre },
      geometry: { type: f.geometry.type, coordinates },
    };
  });
  const collection = { type: "FeatureCollection", bbox: [w, s, e, n], features };
  const text = JSON.stringify(collection) + "\n";
  const sha = createHash("sha256").update(text).digest("hex");
  const pkg = JSON.parse(readFileSync(join(ui, "node_modules/world-atlas/package.json"), "utf8"));
  const licence = `${dataFile}

Made by scripts/make-world-map.mjs from world-atlas ${pkg.version} (countries-110m.json,
ISC licence, Copyright 2013-2019 Michael Bostock), converted to GeoJSON with topojson-client.

The geometry is Natural Earth's Admin 0 countries at 1:110m scale, version 4.1.0.
Made with Natural Earth. Free vector and raster map data @ naturalearthdata.com.
Natural Earth data is in the public domain: no permission is needed to use it.

Changes: coordinates rounded to 4 decimal places; properties reduced to NAME (world-atlas's
short name), ISO_A2 and ISO_N3; France and Norway carry ISO_A2 "FR" and "NO" in place of
Natural Earth's "-99", and CENTRE, the centroid of their main land.
`;
  return {
    [dataFile]: text,
    [`${dataFile}.sha256`]: `${sha}  ${dataFile}\n`,
    "LICENSE-natural-earth.txt": licence,
  };
}

const outputs = build();
if (process.argv.includes("--check")) {
  const stale = Object.entries(outputs).filter(([name, text]) => {
    try {
      return readFileSync(join(outDir, name), "utf8") !== text;
    } catch {
      return true;
    }
  });
  if (stale.length > 0) {
    console.error(`out of date: ${stale.map(([n]) => n).join(", ")}`);
    process.exit(1);
  }
  console.log("map data up to date");
} else {
  mkdirSync(outDir, { recursive: true });
  for (const [name, text] of Object.entries(outputs)) writeFileSync(join(outDir, name), text);
  console.log(`wrote ${Object.keys(outputs).join(", ")}: ${outputs[`${dataFile}.sha256`].trim()}`);
}

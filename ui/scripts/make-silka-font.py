#!/usr/bin/python3
"""Builds the UI's "Silka" face from Debian's League Spartan (SIL Open Font
License 1.1): the TrueType file the page falls back to last, and its WOFF and
WOFF2 forms. The outputs are committed; run this again only to change the font.

Needs the Debian packages fonts-league-spartan, python3-fonttools and
python3-brotli (scripts/packages.txt).
"""
import pathlib
import re
import sys

from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable

SOURCE = pathlib.Path("/usr/share/fonts/opentype/league-spartan/LeagueSpartan-Regular.otf")
COPYRIGHT = pathlib.Path("/usr/share/doc/fonts-league-spartan/copyright")
OUT = pathlib.Path(__file__).resolve().parent.parent / "public" / "fonts"


def to_truetype(font: TTFont) -> None:
    """Replaces the cubic CFF outlines by quadratic glyf outlines."""
    order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    glyphs = {}
    for name in order:
        pen = TTGlyphPen(glyph_set)
        glyph_set[name].draw(Cu2QuPen(pen, max_err=1.0, reverse_direction=True))
        glyphs[name] = pen.glyph()
    font["loca"] = newTable("loca")
    glyf = font["glyf"] = newTable("glyf")
    glyf.glyphOrder = order
    glyf.glyphs = glyphs
    del font["CFF "]
    glyf.compile(font)
    hmtx = font["hmtx"]
    for name, glyph in glyf.glyphs.items():
        if hasattr(glyph, "xMin"):
            hmtx[name] = (hmtx[name][0], glyph.xMin)
    maxp = font["maxp"] = newTable("maxp")
    maxp.tableVersion = 0x00010000
    maxp.maxZones = 1
    for field in ("maxTwilightPoints", "maxStorage", "maxFunctionDefs", "maxInstructionDefs",
                  "maxStackElements", "maxSizeOfInstructions", "maxComponentElements"):
        setattr(maxp, field, 0)
    maxp.compile(font)
    post = font["post"]
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = order
    font.sfntVersion = "\000\001\000\000"


def licence_text() -> str:
    """The copyright lines and the licence, as Debian's copyright file gives them."""
    text = COPYRIGHT.read_text(encoding="utf-8")
    block = text.split("\n\n")[1]  # the "Files: *" paragraph
    holders = re.search(r"Copyright: (.*?)\nLicense:", block, re.S).group(1)
    holders = [line.strip() for line in holders.splitlines()]
    body = block.split("License: OFL-1.1\n", 1)[1]
    body = "\n".join("" if line == " ." else line[1:] for line in body.splitlines())
    head = ("The \"Silka\" face of this UI is League Spartan Regular, converted to TrueType,\n"
            "WOFF and WOFF2 without other changes.\n\n")
    return head + "".join(f"Copyright {h}\n" for h in holders) + "\n" + body.strip() + "\n"


def main() -> int:
    OUT.mkdir(parents=True, exist_ok=True)
    # No time stamps rewritten: the same input gives the same files.
    font = TTFont(str(SOURCE), recalcTimestamp=False)
    to_truetype(font)
    font.save(str(OUT / "silka.ttf"))
    for flavor in ("woff", "woff2"):
        web = TTFont(str(OUT / "silka.ttf"), recalcTimestamp=False)
        web.flavor = flavor
        web.save(str(OUT / f"silka.{flavor}"))
    (OUT / "LICENSE-silka.txt").write_text(licence_text(), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())

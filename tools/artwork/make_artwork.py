#!/usr/bin/python3
"""Writes every SVG picture of the program's pages into src/resources/artwork/.

Run from anywhere with Debian's python3 and python3-fonttools:
    /usr/bin/python3 tools/artwork/make_artwork.py
The pictures are committed; the build embeds them as they are and does not run this.

Page pictures are drawn at 2.5 times the page's 440-unit layout (1100 wide) and shown
at 0.4, so every layout coordinate below is a page coordinate multiplied by P.
"""

import math
import os
import sys

sys.dont_write_bytecode = True  # leave no cache folder in the source tree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from svgkit import BOLD, REGULAR, Svg, num, num2  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "resources", "artwork")

# Palette
GROUND_TOP = "#1e232a"
GROUND_BOTTOM = "#14171c"
PANEL_TOP = "#20262e"
PANEL_BOTTOM = "#1a1e24"
PANEL_EDGE = "#2d343d"
INSET = "#101317"
INSET_EDGE = "#2a3038"
DIVIDER = "#2a3038"
WHITE = "#ffffff"
TEXT = "#e9e9e9"
TEXT_DIM = "#b8b8b8"
TEXT_FAINT = "#8a939e"
ICON_GREY = "#9aa3ad"
ORANGE = "#f5911e"
ORANGE_DEEP = "#c96d0c"
ORANGE_LIGHT = "#ffc07a"
BLUE = "#00aeff"
BLUE_LIGHT = "#8fdcff"
RED = "#e5483b"

P = 2.5            # page units to design units
PAGE_W, PAGE_H = 1100, 1818
CAP = 1493 / 2048  # cap height of the typeface, in ems

# Text sizes in design units (ems); 30 is the smallest that reads on a page at 0.4.
SIZE_PAGE_TITLE = 46
SIZE_SECTION = 38
SIZE_CAPTION = 32
SIZE_SMALL = 30

written = []


def save(name, svg):
    path = os.path.join(OUT, name + ".svg")
    with open(path, "w", encoding="utf-8") as f:
        f.write(svg.xml())
    written.append(name)


def baseline_for_centre(centre_y, size):
    """Baseline that centres capital letters on centre_y."""
    return centre_y + CAP * size / 2


# ---------------------------------------------------------------- shared page parts

def page_ground(s, height=PAGE_H, width=PAGE_W):
    s.rect(0, 0, width, height, fill=s.linear(0, 0, 0, height, [(0, GROUND_TOP), (1, GROUND_BOTTOM)]))


def page_header(s, title):
    """Title on the left of the page's first 44 rows; the status items sit on the right."""
    s.rect(0, 0, PAGE_W, 44 * P, fill=s.linear(0, 0, 0, 44 * P, [(0, "#161a1f"), (1, "#1b2027")]))
    s.line(0, 44 * P, PAGE_W, 44 * P, stroke=DIVIDER, stroke_width=2)
    s.rect(35, 38, 9, 36, rx=3, fill=ORANGE)
    s.text(title, 62, baseline_for_centre(56, SIZE_PAGE_TITLE), SIZE_PAGE_TITLE, BOLD, fill=WHITE, spacing=4)
    # tray behind the battery and the MIDI caption and light (page x 314..428, y 6..38)
    s.rect(314 * P, 6 * P, 114 * P, 32 * P, rx=16 * P, fill="#111418", stroke="#262c34", stroke_width=2)


def panel(s, top, bottom, left=8, right=432):
    """A section frame between page rows top and bottom."""
    x, y, w, h = left * P, top * P, (right - left) * P, (bottom - top) * P
    s.rect(x, y, w, h, rx=24, fill=s.linear(0, y, 0, y + h, [(0, PANEL_TOP), (1, PANEL_BOTTOM)]),
           stroke=PANEL_EDGE, stroke_width=2)


def section_title(s, text, centre_page_y, x_page=16):
    """Orange tick and bold title, centred on a page row (the row of the section's info button)."""
    cy = centre_page_y * P
    s.rect(x_page * P, cy - 15, 7, 30, rx=3, fill=ORANGE)
    return s.text(text, x_page * P + 22, baseline_for_centre(cy, SIZE_SECTION), SIZE_SECTION, BOLD, fill=TEXT)


def caption(s, text, x_page, centre_page_y, anchor="start", size=SIZE_CAPTION, fill=TEXT_DIM, face=REGULAR):
    return s.text(text, x_page * P, baseline_for_centre(centre_page_y * P, size), size, face, anchor, fill)


def inset(s, x, y, w, h, rx=10):
    """A recessed box in page units."""
    s.rect(x * P, y * P, w * P, h * P, rx=rx, fill=INSET, stroke=INSET_EDGE, stroke_width=2)


def slider_track(s, slider_x, slider_y, slider_w, slider_h, steps):
    """Groove under a bar slider's bar area and a tick per step.

    The page look and feel draws the bar in the slider's inner 30..w-30 and from 19 rows down.
    """
    x0, x1 = (slider_x + 30) * P, (slider_x + slider_w - 30) * P
    y0, y1 = (slider_y + 19) * P, (slider_y + slider_h) * P
    s.rect(x0 - 4, y0 - 4, x1 - x0 + 8, y1 - y0 + 8, rx=8, fill=INSET, stroke=INSET_EDGE, stroke_width=2)
    for i in range(steps):
        x = x0 + (x1 - x0) * i / (steps - 1)
        tall = i in (0, steps - 1) or (steps == 11 and i == 5)
        s.line(x, y1 + 10, x, y1 + (26 if tall else 18), stroke=TEXT_FAINT, stroke_width=3, stroke_linecap="round")


# ---------------------------------------------------------------- header items (every page)

def midi_lights():
    for name, on in (("MidiLightOff", False), ("MidiLightOn", True)):
        s = Svg(32, 32)
        if on:
            s.circle(16, 16, 16, fill=s.radial(16, 16, 16, [(0, (BLUE, 0.55)), (0.55, (BLUE, 0.25)), (1, (BLUE, 0))]))
        s.circle(16, 16, 10.5, fill="#0b0d10", stroke="#3a424d", stroke_width=2)
        if on:
            s.circle(16, 16, 8.5, fill=s.radial(14, 13.5, 9, [(0, "#e8f8ff"), (0.35, BLUE_LIGHT), (1, BLUE)]))
        else:
            s.circle(16, 16, 8.5, fill=s.radial(14, 13.5, 9, [(0, "#3b4754"), (1, "#1a2129")]))
        s.ellipse(14, 12.5, 3.6, 2.2, fill=WHITE, fill_opacity=0.55 if on else 0.12)
        save(name, s)


def battery():
    # The outline is fitted into 48 x 20 at (320, 12); the page places the bars at (329, 17, w <= 26, 10),
    # which lands inside this body's cavity (about 3..71 x 5..31 here).
    s = Svg(84, 36)
    s.rect(1.5, 1.5, 72, 33, rx=5, fill="#0d1013", stroke="#cfd4da", stroke_width=3)
    s.rect(75, 11, 8, 14, rx=2, fill="#cfd4da")
    save("BatteryOutline", s)

    s = Svg(68, 26)
    s.rect(0, 0, 68, 26, rx=2, fill=s.linear(0, 0, 0, 26, [(0, "#f2f4f6"), (1, "#b5bbc2")]))
    save("BatteryLevel", s)

    s = Svg(4, 26)
    s.rect(0, 0, 4, 26, fill=s.linear(0, 0, 0, 26, [(0, "#ff6a5c"), (1, "#c7372b")]))
    save("BatteryLow", s)


def info_icon():
    s = Svg(50, 50)
    s.circle(25, 25, 22.5, fill="#1b2027", stroke=ORANGE, stroke_width=3)
    s.circle(25, 14.5, 3.6, fill=WHITE)
    s.rect(21.8, 20.5, 6.4, 18, rx=2.5, fill=WHITE)
    save("InfoIcon", s)


# ---------------------------------------------------------------- step arrows, rings, links

def tab_shape(w, h, up, r):
    """Outline of a tab with its two outer corners rounded (top for up, bottom for down)."""
    n = num2
    if up:
        return f"M0 {n(h)}V{n(r)}Q0 0 {n(r)} 0H{n(w - r)}Q{n(w)} 0 {n(w)} {n(r)}V{n(h)}Z"
    return f"M0 0H{n(w)}V{n(h - r)}Q{n(w)} {n(h)} {n(w - r)} {n(h)}H{n(r)}Q0 {n(h)} 0 {n(h - r)}Z"


STATE_STYLES = {
    # state: (fill top, fill bottom, edge, symbol)
    "": ("#2d343e", "#232932", "#46505c", "#c9ced6"),
    "Over": ("#3a4350", "#2c333d", "#6a7684", WHITE),
    "Pressed": ("#ffad4d", ORANGE_DEEP, ORANGE, "#1a1208"),
}


def step_arrows(prefix, w, h, r, tri_w, tri_h):
    """Up and down tabs in three states; drawn stretched, so they fill their whole view box."""
    for up in (True, False):
        for state, (top, bottom, edge, symbol) in STATE_STYLES.items():
            s = Svg(w, h)
            s.path(tab_shape(w, h, up, r), fill=s.linear(0, 0, 0, h, [(0, top), (1, bottom)]))
            # edge line on the three outer sides, drawn inside the view box
            inner = tab_shape(w - 3, h - 3, up, r - 1.5)
            s.add(f'<path d="{inner}" transform="translate(1.5 1.5)" fill="none" stroke="{edge}" stroke-width="3"/>')
            cx, cy = w / 2, h / 2 + (2 if up else -2)
            if up:
                pts = [(cx - tri_w / 2, cy + tri_h / 2), (cx + tri_w / 2, cy + tri_h / 2), (cx, cy - tri_h / 2)]
            else:
                pts = [(cx - tri_w / 2, cy - tri_h / 2), (cx + tri_w / 2, cy - tri_h / 2), (cx, cy + tri_h / 2)]
            s.polygon(pts, fill=symbol, stroke=symbol, stroke_width=2, stroke_linejoin="round")
            save(f"{prefix}{'Up' if up else 'Down'}{state}", s)


def rings():
    s = Svg(53, 53)
    s.circle(26.5, 26.5, 22, fill="#121519", stroke="#7d8692", stroke_width=3.5)
    s.circle(26.5, 26.5, 16, fill="none", stroke="#000000", stroke_opacity=0.35, stroke_width=3)
    save("RingOff", s)

    s = Svg(53, 53)
    s.circle(26.5, 26.5, 26.5, fill=s.radial(26.5, 26.5, 26.5, [(0.6, (ORANGE, 0.35)), (1, (ORANGE, 0))]))
    s.circle(26.5, 26.5, 19.5, fill="#121519", stroke=ORANGE, stroke_width=7)
    s.circle(26.5, 26.5, 12, fill=s.radial(26.5, 26.5, 14, [(0, WHITE), (0.7, WHITE), (1, (WHITE, 0.25))]))
    s.circle(26.5, 26.5, 9, fill=WHITE)
    save("RingOn", s)


def link_buttons():
    # Stretched to 162 x 24 with a caption label on top.
    for name, edge, fill_top, width in (("LinkButton", "#5b6470", "#22282f", 3),
                                        ("LinkButtonHighlight", ORANGE, "#3a2a18", 4)):
        s = Svg(402, 60)
        s.rect(width / 2, width / 2, 402 - width, 60 - width, rx=14,
               fill=s.linear(0, 0, 0, 60, [(0, fill_top), (1, "#16191e")]), stroke=edge, stroke_width=width)
        save(name, s)


# ---------------------------------------------------------------- input page pieces

# Where the page's level covers stop for each level (page x, from the cover rule), mapped into this
# picture: the meter is fitted into 294 x 20 at (44, y + 3), which scales it by 20 / 52 from x 47.35.
LEVEL_CORRECTION = [0, 4, 4, 4, 3, 3, 2, 1, 0, -1, -1, -2, -3, -4, -4, -5]
METER_W, METER_H = 747, 52
METER_SCALE = 20 / 52
METER_LEFT = 44 + (294 - METER_W * METER_SCALE) / 2


def meter_edges():
    edges = [(41 + 20 * level + LEVEL_CORRECTION[level] - METER_LEFT) / METER_SCALE for level in range(16)]
    edges[0] = 0.0
    return edges


# The top row's meter button is 306 units wide, not 300: its picture carries the same meter with
# see-through room on the right, so that fitted (centred) into the wider button the meter lands
# where it does in the other five rows.
METER_TOP_W = METER_W + 6 / METER_SCALE


def string_meter():
    for name, width in (("StringMeterBackground", METER_W), ("StringMeterBackgroundTop", METER_TOP_W)):
        s = Svg(width, METER_H)
        meter(s)
        save(name, s)

    # Stretched over the unlit part of the meter, 26 rows high; the meter picture itself is only 20 of
    # them (3 to 23), so the cover keeps to that band and leaves the rows above and below clear.
    s = Svg(745, 50)
    top = 3 / 26 * 50
    s.rect(0, top, 745, 50 - 2 * top, rx=8, fill="#0a0c0f", fill_opacity=0.82)
    save("LevelCover", s)


def meter(s):
    s.rect(1, 1, METER_W - 2, METER_H - 2, rx=10, fill="#0a0c0f", stroke="#2f3640", stroke_width=2)
    edges = meter_edges()
    gap = 4.5
    for k in range(15):
        x0 = max(edges[k] + gap, 8)
        x1 = min(edges[k + 1] - gap, METER_W - 8)
        if k < 10:
            top, bottom = BLUE_LIGHT, BLUE
        elif k < 13:
            top, bottom = "#ffd08f", ORANGE
        else:
            top, bottom = "#ff9a7a", "#e0502a"
        s.rect(x0, 9, x1 - x0, METER_H - 18, rx=4, fill=s.linear(0, 9, 0, METER_H - 9, [(0, top), (1, bottom)]))


# ---------------------------------------------------------------- output page pieces

def channel_glyph(s, x, y, single, colour):
    """Six strings on the left; joined into one channel, or kept as six."""
    for i in range(6):
        sy = y + 14 + i * 22
        if single:
            s.path(f"M{num(x)} {num(sy)}H{num(x + 40)}C{num(x + 80)} {num(sy)} {num(x + 80)} {num(y + 69)} {num(x + 118)} {num(y + 69)}",
                   fill="none", stroke=colour, stroke_width=6, stroke_linecap="round")
        else:
            s.line(x, sy, x + 104, sy, stroke=colour, stroke_width=6, stroke_linecap="round")
            s.circle(x + 118, sy, 7, fill=colour)
    if single:
        s.line(x + 118, y + 69, x + 140, y + 69, stroke=colour, stroke_width=8, stroke_linecap="round")
        s.circle(x + 150, y + 69, 13, fill=colour)


def channel_buttons():
    for kind, words in (("Single", ("Single", "channel")), ("Multi", ("Multi-", "channel"))):
        for selected in (False, True):
            s = Svg(490, 215)
            if selected:
                s.rect(0, 0, 490, 215, rx=34, fill=s.radial(245, 107, 260, [(0.75, (ORANGE, 0.25)), (1, (ORANGE, 0))]))
                s.rect(9, 9, 472, 197, rx=28, fill=s.linear(0, 9, 0, 206, [(0, "#3d2a14"), (1, "#1f1a14")]),
                       stroke=ORANGE, stroke_width=6)
                glyph, text = ORANGE, WHITE
            else:
                s.rect(9, 9, 472, 197, rx=28, fill=s.linear(0, 9, 0, 206, [(0, "#262c35"), (1, "#1b1f25")]),
                       stroke="#3e4652", stroke_width=4)
                glyph, text = "#7d8692", TEXT_DIM
            channel_glyph(s, 46, 38, kind == "Single", glyph)
            s.text(words[0], 226, 100, 48, BOLD, fill=text)
            s.text(words[1], 226, 156, 48, BOLD, fill=text)
            save(f"{kind}Channel{'On' if selected else 'Off'}", s)


def bend_mode_buttons():
    # Unselected 174.5 x 80.5; selected 178 x 84 is the same button with a glow around it.
    for mode in ("Trigger", "Auto", "Smooth", "Step"):
        s = Svg(174.5, 80.5)
        s.rect(2, 2, 170.5, 76.5, rx=16, fill=s.linear(0, 0, 0, 80, [(0, "#2a313a"), (1, "#1c2026")]),
               stroke="#434c58", stroke_width=3)
        s.text(mode, 87.25, baseline_for_centre(40.25, 34), 34, BOLD, "middle", TEXT_DIM)
        save(f"BendMode{mode}Off", s)

        s = Svg(178, 84)
        s.rect(0, 0, 178, 84, rx=19, fill=s.radial(89, 42, 95, [(0.8, (ORANGE, 0.35)), (1, (ORANGE, 0))]))
        s.rect(3.75, 3.75, 170.5, 76.5, rx=16, fill=s.linear(0, 0, 0, 84, [(0, "#ffaa45"), (1, ORANGE_DEEP)]),
               stroke=ORANGE_LIGHT, stroke_width=3)
        s.text(mode, 89, baseline_for_centre(42, 34), 34, BOLD, "middle", "#1a1208")
        save(f"BendMode{mode}On", s)


# ---------------------------------------------------------------- tuner pieces

def tuner_arrows():
    w, h = 51.99, 104
    for name, right in (("TunerFlat", True), ("TunerSharp", False)):
        # Flat: points right, towards the pitch; sharp: points left.
        s = Svg(w, h)
        if right:
            pts = [(8, 10), (46, 52), (8, 94)]
        else:
            pts = [(44, 10), (6, 52), (44, 94)]
        s.polygon(pts, fill=s.linear(0, 10, 0, 94, [(0, "#ffb04f"), (1, ORANGE_DEEP)]),
                  stroke=ORANGE_LIGHT, stroke_width=3, stroke_linejoin="round")
        save(name, s)

    # Shown by both arrows at once when the note is in tune, so it is symmetric.
    s = Svg(w, h)
    s.ellipse(w / 2, 52, 26, 52, fill=s.radial(w / 2, 52, 52, [(0, (BLUE, 0.5)), (0.5, (BLUE, 0.22)), (1, (BLUE, 0))]))
    s.polygon([(w / 2, 8), (w / 2 + 14, 52), (w / 2, 96), (w / 2 - 14, 52)],
              fill=s.linear(0, 8, 0, 96, [(0, "#dff6ff"), (0.5, BLUE_LIGHT), (1, BLUE)]),
              stroke="#e8f9ff", stroke_width=2, stroke_linejoin="round")
    save("TunerInTune", s)


# Page units from the needle's pivot: the needle reaches into the scale's ticks, and the scale's
# numbers lie beyond its tip, so that the needle covers none of them at any angle.
TUNER_NEEDLE_TIP = 433
TUNER_TICKS = (405, 417, 435)      # major ticks from, minor ticks from, both to
TUNER_NUMBERS = 456


def tuner_needle():
    # Drawn at the top of a component whose centre is the pivot, 500 page units below the needle's top;
    # the picture is see-through above the tip.
    w, h = 100, 467
    s = Svg(w, h)
    top, bottom = (500 - TUNER_NEEDLE_TIP) / 0.4, h
    s.polygon([(50 - 9, bottom), (50 + 9, bottom), (50 + 2.5, top), (50 - 2.5, top)],
              fill=s.linear(0, top, 0, bottom, [(0, (ORANGE, 0.45)), (0.7, (ORANGE, 0.12)), (1, (ORANGE, 0))]))
    s.polygon([(50 - 4, bottom), (50 + 4, bottom), (50 + 1.5, top), (50 - 1.5, top)],
              fill=s.linear(0, top, 0, bottom, [(0, WHITE), (0.25, ORANGE_LIGHT), (0.75, (ORANGE, 0.8)), (1, (ORANGE, 0))]))
    s.circle(50, top, 5, fill=WHITE)
    save("TunerNeedle", s)


# ---------------------------------------------------------------- top bar: page tabs and logo

def output_glyph(s, c, ground):
    # a short keyboard: what the output page shapes is what the instrument receives
    s.rect(18, 30, 84, 62, rx=8, fill=ground, stroke=c, stroke_width=7)
    for x in (39, 60, 81):
        s.line(x, 34, x, 88, stroke=c, stroke_width=4)
    for x in (39, 60, 81):
        s.rect(x - 7, 32, 14, 34, rx=3, fill=c)

def input_glyph(s, c, ground):
    for i in range(6):
        x = 32 + i * 11.2
        s.line(x, 16, x, 104, stroke=c, stroke_width=3.5, stroke_linecap="round", stroke_opacity=0.8)
    s.rect(20, 46, 80, 30, rx=15, fill=ground, stroke=c, stroke_width=7)
    for i in range(6):
        s.circle(32 + i * 11.2, 61, 3.6, fill=c)

def tuner_glyph(s, c, ground=None):
    cx, cy, r = 60, 84, 44
    a0, a1 = math.radians(-150), math.radians(-30)
    x0, y0 = cx + r * math.cos(a0), cy + r * math.sin(a0)
    x1, y1 = cx + r * math.cos(a1), cy + r * math.sin(a1)
    s.path(f"M{num(x0)} {num(y0)}A{r} {r} 0 0 1 {num(x1)} {num(y1)}", fill="none", stroke=c,
           stroke_width=7, stroke_linecap="round")
    for deg in (-120, -90, -60):
        a = math.radians(deg)
        s.line(cx + (r - 13) * math.cos(a), cy + (r - 13) * math.sin(a), cx + (r - 4) * math.cos(a),
               cy + (r - 4) * math.sin(a), stroke=c, stroke_width=5, stroke_linecap="round")
    a = math.radians(-70)
    s.line(cx, cy, cx + 40 * math.cos(a), cy + 40 * math.sin(a), stroke=c, stroke_width=6, stroke_linecap="round")
    s.circle(cx, cy, 8, fill=c)

def settings_glyph(s, c, ground=None):
    cx, cy = 60, 60
    teeth, r_out, r_in = 8, 40, 30
    pts = []
    for i in range(teeth):
        base = 2 * math.pi * i / teeth
        half = math.pi / teeth
        for off, r in ((-half * 0.95, r_in), (-half * 0.5, r_out), (half * 0.5, r_out), (half * 0.95, r_in)):
            pts.append((cx + r * math.cos(base + off), cy + r * math.sin(base + off)))
    d = "M" + " L".join(f"{num(x)} {num(y)}" for x, y in pts) + "Z"
    hole = 13
    d += f"M{num(cx + hole)} {cy}A{hole} {hole} 0 1 0 {num(cx - hole)} {cy}A{hole} {hole} 0 1 0 {num(cx + hole)} {cy}Z"
    s.path(d, fill=c, fill_rule="evenodd")



TAB_GLYPHS = {"Output": output_glyph, "Input": input_glyph, "Tuner": tuner_glyph, "Settings": settings_glyph}


def tab_icons():
    for page in ("Output", "Input", "Tuner", "Settings"):
        for on in (False, True):
            s = Svg(120, 120)
            if on:
                ground = "#2a1f12"
                s.rect(2, 2, 116, 116, rx=26, fill=s.linear(0, 0, 0, 120, [(0, "#45300f"), (1, "#1e1710")]),
                       stroke=ORANGE, stroke_width=4)
                s.rect(4, 4, 112, 112, rx=24, fill=s.radial(60, 60, 62, [(0.5, (ORANGE, 0.0)), (1, (ORANGE, 0.22))]))
                c = "#ffab4a"
            else:
                ground = "#1f242b"
                s.rect(2, 2, 116, 116, rx=26, fill=s.linear(0, 0, 0, 120, [(0, "#262c34"), (1, "#1a1e24")]),
                       stroke="#3a424d", stroke_width=3)
                c = "#8f99a4"
            TAB_GLYPHS[page](s, c, ground)
            save(f"Tab{page}{'On' if on else 'Off'}", s)


def wordmark(s, ox, oy, k, letter_fill, string_colour, glow=False):
    """The Kelvarin wordmark: monoline letters, an orange dot on the i and a string under the word.

    Letters are drawn on a grid with baseline 70, x-height 38 and stroke 11, then scaled by k
    and moved to (ox, oy).
    """
    def X(x):
        return num(ox + x * k)

    def Y(y):
        return num(oy + y * k)

    def R(r):
        return num(r * k)

    sw = 11 * k
    parts = []
    x = 0.0
    # K
    parts.append(f"M{X(x)} {Y(14)}V{Y(70)}M{X(x + 31)} {Y(14)}L{X(x + 2)} {Y(45)}M{X(x + 12)} {Y(35)}L{X(x + 32)} {Y(70)}")
    k_leg = (x + 32, 70)
    x += 32 + 21
    # e
    cx, cy, r = x + 19, 51, 19
    ex, ey = cx + r * math.cos(math.radians(38)), cy + r * math.sin(math.radians(38))
    parts.append(f"M{X(x)} {Y(cy)}H{X(x + 38)}A{R(r)} {R(r)} 0 1 0 {X(ex)} {Y(ey)}")
    x += 38 + 20
    # l
    parts.append(f"M{X(x)} {Y(14)}V{Y(70)}")
    x += 0 + 20
    # v
    parts.append(f"M{X(x)} {Y(32)}L{X(x + 18)} {Y(70)}L{X(x + 36)} {Y(32)}")
    x += 36 + 19
    # a
    cx = x + 19
    parts.append(f"M{X(cx + 19)} {Y(51)}A{R(19)} {R(19)} 0 1 0 {X(cx - 19)} {Y(51.01)}A{R(19)} {R(19)} 0 1 0 {X(cx + 19)} {Y(51)}"
                 f"M{X(x + 38)} {Y(32)}V{Y(70)}")
    x += 38 + 21
    # r
    parts.append(f"M{X(x)} {Y(32)}V{Y(70)}M{X(x)} {Y(52)}Q{X(x)} {Y(32)} {X(x + 22)} {Y(33)}")
    x += 22 + 18
    # i
    i_x = x
    parts.append(f"M{X(x)} {Y(33)}V{Y(70)}")
    x += 0 + 20
    # n
    parts.append(f"M{X(x)} {Y(32)}V{Y(70)}M{X(x)} {Y(50)}A{R(17)} {R(17)} 0 0 1 {X(x + 34)} {Y(50)}V{Y(70)}")
    x += 34
    d = "".join(parts)
    string = f"M{X(k_leg[0] - 2)} {Y(84)}H{X(x)}"
    if glow:
        for width, alpha in ((sw * 2.4, 0.12), (sw * 1.7, 0.2)):
            s.path(d, fill="none", stroke=ORANGE, stroke_opacity=alpha, stroke_width=width,
                   stroke_linecap="round", stroke_linejoin="round")
    s.path(d, fill="none", stroke=letter_fill, stroke_width=sw, stroke_linecap="round", stroke_linejoin="round")
    s.path(string, fill="none", stroke=string_colour, stroke_width=sw * 0.45, stroke_linecap="round")
    dot_x, dot_y = ox + i_x * k, oy + 15 * k
    s.circle(dot_x, dot_y, 16 * k, fill=s.radial(dot_x, dot_y, 16 * k, [(0, (ORANGE, 0.55)), (1, (ORANGE, 0))]))
    s.circle(dot_x, dot_y, 7 * k, fill=ORANGE)
    return x + 11  # grid width including the stroke


WORDMARK_GRID_W = 350.0  # ink width of wordmark(...) at k = 1, stroke included
WORDMARK_GRID_TOP, WORDMARK_GRID_BOTTOM = -1.0, 87.0


def logo():
    k = 275 / WORDMARK_GRID_W
    ox = (287 - WORDMARK_GRID_W * k) / 2 + 5.5 * k
    oy = (97 - (WORDMARK_GRID_BOTTOM - WORDMARK_GRID_TOP) * k) / 2 - WORDMARK_GRID_TOP * k
    s = Svg(287, 97)
    wordmark(s, ox, oy, k, "#f3f5f7", ORANGE)
    save("Logo", s)

    # The over picture: the same wordmark at the same place, lit, with a little room for its glow.
    s = Svg(292.51, 99)
    wordmark(s, ox + 2.755, oy + 1, k, WHITE, ORANGE_LIGHT, glow=True)
    save("LogoHighlight", s)


# ---------------------------------------------------------------- page backgrounds

INPUT_METER_Y = [126, 184, 243, 301, 360, 418]


def input_background():
    s = Svg(PAGE_W, PAGE_H)
    page_ground(s)
    page_header(s, "INPUT")

    panel(s, 46, 458)
    section_title(s, "String sensitivity", 66)
    caption(s, "String", 14, 104, size=SIZE_SMALL, fill=TEXT_FAINT)
    caption(s, "Level", 191, 104, "middle", SIZE_SMALL, TEXT_FAINT)
    caption(s, "Sensitivity", 383, 104, "middle", SIZE_SMALL, TEXT_FAINT)
    for i, y in enumerate(INPUT_METER_Y):
        if i:
            mid = (INPUT_METER_Y[i - 1] + 26 + y) / 2
            s.line(14 * P, mid * P, 426 * P, mid * P, stroke="#262c34", stroke_width=2)
        inset(s, 381, y - 2, 38, 30)
        # a trough from 41 to 341, the span of the level cover, around the fitted meter picture
        s.rect(41 * P, (y + 3) * P, 300 * P, 20 * P, rx=10, fill="#0a0c0f")

    panel(s, 470, 596)
    section_title(s, "Play style", 505)
    slider_track(s, 50, 519, 340, 43, 10)

    panel(s, 606, 652)
    section_title(s, "Hand-position monitor", 625)
    save("InputBackground", s)


def output_background():
    s = Svg(PAGE_W, PAGE_H)
    page_ground(s)
    page_header(s, "OUTPUT")

    panel(s, 46, 196)
    section_title(s, "Channel mode", 66)

    panel(s, 206, 314)
    section_title(s, "Transpose", 236)
    inset(s, 101, 258, 121, 38)
    caption(s, "semitone steps", 268, 259)
    caption(s, "octave steps", 268, 289)

    panel(s, 322, 426)
    section_title(s, "Pitch-bend range", 346)
    caption(s, "\u00b12", 52, 396, size=40, fill=WHITE, face=BOLD)
    caption(s, "\u00b112", 160, 396, size=40, fill=WHITE, face=BOLD)
    caption(s, "custom", 250, 370, size=SIZE_SMALL, fill=TEXT_FAINT)
    inset(s, 318, 380, 104, 33)

    panel(s, 436, 602)
    section_title(s, "Bend mode", 466)
    inset(s, 26, 541, 388, 52)

    panel(s, 612, 720)
    section_title(s, "Dynamics", 638)
    slider_track(s, 50, 658, 340, 43, 11)
    save("OutputBackground", s)


TUNER_PIVOT = (220, 595)  # page units: the needle turns about this point
TUNER_OPEN_X = [43, 104, 164, 224, 284, 344]


def tuner_background():
    s = Svg(PAGE_W, PAGE_H)
    page_ground(s)
    page_header(s, "TUNER")

    panel(s, 52, 326)
    px, py = TUNER_PIVOT[0] * P, TUNER_PIVOT[1] * P

    def polar(r_page, angle):
        return px + r_page * P * math.sin(angle), py - r_page * P * math.cos(angle)

    # dial face: a ring sector around the needle's sweep
    a = 0.44
    r0, r1 = 312, 478
    p0, p1, p2, p3 = polar(r1, -a), polar(r1, a), polar(r0, a), polar(r0, -a)
    d = (f"M{num(p0[0])} {num(p0[1])}A{num(r1 * P)} {num(r1 * P)} 0 0 1 {num(p1[0])} {num(p1[1])}"
         f"L{num(p2[0])} {num(p2[1])}A{num(r0 * P)} {num(r0 * P)} 0 0 0 {num(p3[0])} {num(p3[1])}Z")
    s.path(d, fill=s.radial(px, py, r1 * P, [(0.6, "#14171c"), (0.93, "#1b2027"), (1, "#222831")]),
           stroke="#2b323b", stroke_width=2)
    # cents scale: the needle turns 0.00825 rad per cent and stops at 0.35 rad
    major_from, minor_from, ticks_to = TUNER_TICKS
    for cents in range(-40, 41, 5):
        ang = cents * 0.00825
        major = cents % 10 == 0
        q0, q1 = polar(major_from if major else minor_from, ang), polar(ticks_to, ang)
        colour = BLUE if cents == 0 else (TEXT_DIM if major else "#5e6772")
        s.line(q0[0], q0[1], q1[0], q1[1], stroke=colour, stroke_width=6 if major else 4, stroke_linecap="round")
        if cents % 20 == 0:
            lx, ly = polar(TUNER_NUMBERS, ang)
            label = "0" if cents == 0 else f"{cents:+d}".replace("-", "\u2212")
            s.text(label, lx, baseline_for_centre(ly, SIZE_SMALL), SIZE_SMALL, REGULAR, "middle",
                   BLUE_LIGHT if cents == 0 else TEXT_FAINT)
    gx, gy = polar(ticks_to, 0)
    s.circle(gx, gy, 30, fill=s.radial(gx, gy, 30, [(0, (BLUE, 0.45)), (1, (BLUE, 0))]))
    for sign, symbol in ((-1, "\u266d"), (1, "\u266f")):
        lx, ly = polar(440, sign * 0.405)
        s.text(symbol, lx, baseline_for_centre(ly, 60), 60, REGULAR, "middle", TEXT_DIM)
    caption(s, "cents", 220, 305, "middle", SIZE_SMALL, TEXT_FAINT)
    # the note name sits in a window
    inset(s, 299, 70, 77, 56, rx=14)

    panel(s, 334, 388)
    section_title(s, "Reference pitch", 359)
    caption(s, "A =", 240, 360, "end", 36, TEXT)
    inset(s, 286, 342, 86, 36)

    panel(s, 398, 630)
    section_title(s, "Open-string tuning", 424)
    # six strings from a nut, thick to thin; the tuning buttons and names sit on them
    s.rect(34 * P, 450 * P, 372 * P, 8 * P, rx=8, fill=s.linear(0, 450 * P, 0, 458 * P, [(0, "#e8e2d0"), (1, "#a8a293")]))
    for i, x in enumerate(TUNER_OPEN_X):
        cx = (x + 26) * P
        width = 9 - i * 1.2
        s.line(cx, 458 * P, cx, 612 * P, stroke="#8d949c", stroke_width=width)
        s.line(cx - width * 0.2, 458 * P, cx - width * 0.2, 612 * P, stroke="#d5d9de", stroke_width=width * 0.35)
        s.rect((x - 3) * P, 501 * P, 58 * P, 90 * P, rx=14, fill=INSET, fill_opacity=0.92, stroke=INSET_EDGE, stroke_width=2)
        s.circle(cx, 607 * P, 9.5 * P, fill="#242a32", stroke="#3a424d", stroke_width=2)
        s.text(str(6 - i), cx, baseline_for_centre(607 * P, SIZE_SMALL), SIZE_SMALL, BOLD, "middle", TEXT_DIM)
    save("TunerBackground", s)


def receiver_badge(s, kind, y_page):
    """Small picture and name of the connected receiver's generation."""
    cx, cy = 34 * P, y_page * P
    if kind == "Original":
        s.circle(cx, cy + 10, 7, fill=ORANGE)
        for r in (18, 30, 42):
            s.path(f"M{num(cx - r * 0.7)} {num(cy + 10 - r * 0.7)}A{r} {r} 0 0 1 {num(cx + r * 0.7)} {num(cy + 10 - r * 0.7)}",
                   fill="none", stroke=ORANGE, stroke_width=5, stroke_linecap="round")
        text = "Wireless receiver"
        note = "Up / Down switch, Exit and Enter buttons"
    elif kind == "Zevir":
        s.rect(cx - 30, cy - 18, 60, 36, rx=8, fill="#2a3039", stroke=ORANGE, stroke_width=4)
        s.circle(cx - 12, cy, 5, fill=ORANGE)
        s.line(cx + 2, cy, cx + 18, cy, stroke=ORANGE, stroke_width=4, stroke_linecap="round")
        text = "Zevir receiver"
        note = "Wired to the controller: no battery to watch"
    else:
        s.rect(cx - 14, cy - 30, 28, 34, rx=4, fill="#2a3039", stroke=ORANGE, stroke_width=4)
        s.rect(cx - 22, cy + 4, 44, 26, rx=6, fill=ORANGE)
        s.rect(cx - 7, cy - 22, 5, 8, fill=ORANGE)
        s.rect(cx + 2, cy - 22, 5, 8, fill=ORANGE)
        text = "USB receiver"
        note = "Wired to the controller: no battery to watch"
    caption(s, text, 58, y_page - 8, size=36, fill=TEXT, face=BOLD)
    caption(s, note, 58, y_page + 14, size=SIZE_SMALL, fill=TEXT_FAINT)


def rocker(s, cx_page, top_page, height_page):
    """An up/down switch seen from the front."""
    w = 30 * P
    x, y, h = cx_page * P - w / 2, top_page * P, height_page * P
    s.rect(x - 8, y - 8, w + 16, h + 16, rx=30, fill="#121519", stroke="#39414c", stroke_width=3)
    s.rect(x, y, w, h, rx=24, fill=s.linear(x, 0, x + w, 0, [(0, "#3a424d"), (0.5, "#4a5360"), (1, "#2c333c")]))
    s.line(x + 10, y + h / 2, x + w - 10, y + h / 2, stroke="#1a1e24", stroke_width=4)
    cx = cx_page * P
    s.polygon([(cx - 16, y + h * 0.3), (cx + 16, y + h * 0.3), (cx, y + h * 0.3 - 24)], fill=ORANGE)
    s.polygon([(cx - 16, y + h * 0.7), (cx + 16, y + h * 0.7), (cx, y + h * 0.7 + 24)], fill=ORANGE)


def push_button(s, cx_page, cy_page, label):
    cx, cy = cx_page * P, cy_page * P
    s.circle(cx, cy, 44, fill="#121519", stroke="#39414c", stroke_width=3)
    s.circle(cx, cy, 32, fill=s.radial(cx - 8, cy - 10, 40, [(0, "#56606c"), (1, "#2c333c")]))
    s.text(label, cx, baseline_for_centre(cy, 24), 24, BOLD, "middle", ORANGE)


# The settings page's first heading is a live label: regular typeface at height 21.5 (an em of
# 21.5 * 2048 / 2384 pixels), its text 45 units in. The page's other heading is drawn to match.
SETTINGS_HEADING_SIZE = 21.5 * 2048 / 2384 * P
SETTINGS_HEADING_X = 45


def settings_heading(s, text, centre_page_y):
    """The orange mark, and the text unless the page's label draws it."""
    cy = centre_page_y * P
    s.rect(30 * P, cy - 17, 7, 34, rx=3, fill=ORANGE)
    if text:
        s.text(text, SETTINGS_HEADING_X * P, baseline_for_centre(cy, SETTINGS_HEADING_SIZE),
               SETTINGS_HEADING_SIZE, REGULAR, fill=TEXT)


def settings_background(kind):
    s = Svg(PAGE_W, PAGE_H)
    page_ground(s)
    page_header(s, "SETTINGS")

    # information: the heading and the version lines are live labels, the links live buttons
    panel(s, 82, 228)
    settings_heading(s, None, 104)

    bottom = 716 if kind == "Original" else 592
    panel(s, 246, bottom)
    settings_heading(s, "Controller buttons", 276)
    lead = dict(stroke="#4a5360", stroke_width=3, stroke_linecap="round")
    if kind == "Original":
        receiver_badge(s, kind, 330)
        caption(s, "Up / Down switch", 93, 411)
        rocker(s, 54, 411, 76)
        s.line(76 * P, 449 * P, 90 * P, 449 * P, **lead)
        push_button(s, 104, 566, "EXIT")
        push_button(s, 336, 566, "ENTER")
        s.line(104 * P, 587 * P, 104 * P, 612 * P, **lead)
        s.line(336 * P, 587 * P, 336 * P, 612 * P, **lead)
        caption(s, "Exit button", 104, 624, "middle")
        caption(s, "Enter button", 336, 624, "middle")
    else:
        # the switch over the two boxes it sets: pressed up or down (left), both halves at once (right)
        top, height = 312, 100
        mid = top + height / 2
        rocker(s, 220, top, height)
        s.polyline([(197 * P, mid * P), (98 * P, mid * P), (98 * P, 450 * P)], fill="none", **lead)
        s.polyline([(243 * P, (top + 22) * P), (256 * P, (top + 22) * P), (256 * P, (top + height - 22) * P),
                    (243 * P, (top + height - 22) * P)], fill="none", **lead)
        s.polyline([(256 * P, mid * P), (342 * P, mid * P), (342 * P, 450 * P)], fill="none", **lead)
        caption(s, "Up / Down switch", 98, 464, "middle")
        caption(s, "Up + Down together", 342, 464, "middle")
        caption(s, "press up or down", 98, 546, "middle", SIZE_SMALL, TEXT_FAINT)
        caption(s, "press both halves at once", 342, 546, "middle", SIZE_SMALL, TEXT_FAINT)

        # the receiver in a frame of its own below
        panel(s, 604, 716)
        receiver_badge(s, kind, 660)
    caption(s, "A choice is sent to the controller at once.", 220, bottom - 16, "middle", SIZE_SMALL, TEXT_FAINT)
    save(f"SettingsBackground{kind}", s)


def canvas_background():
    # Drawn at 0.5 behind the whole 440 x 800 canvas, so only its top-left 880 x 1600 shows;
    # the top bar is the canvas's first 73 rows, 146 units here.
    s = Svg(1100, 2000)
    s.rect(0, 0, 1100, 2000, rx=8, fill="#0e1013")
    s.rect(0, 0, 1100, 146, rx=8, fill=s.linear(0, 0, 0, 146, [(0, "#22272e"), (1, "#15181d")]))
    s.rect(0, 120, 1100, 26, fill="#15181d")
    s.rect(0, 144, 880, 2, fill=ORANGE, fill_opacity=0.55)
    s.rect(0, 146, 880, 6, fill=s.linear(0, 146, 0, 152, [(0, ("#000000", 0.5)), (1, ("#000000", 0))]))
    save("CanvasBackground", s)


# ---------------------------------------------------------------- full-page pictures

def full_ground(s, width, height):
    s.rect(0, 0, width, height, fill=s.linear(0, 0, 0, height, [(0, "#1b1f25"), (1, "#0f1114")]))


def spinner(s, cx, cy, r, colour):
    """A still ring of dashes fading round, the usual sign for 'working'."""
    n = 12
    for i in range(n):
        a = 2 * math.pi * i / n - math.pi / 2
        x0, y0 = cx + r * 0.62 * math.cos(a), cy + r * 0.62 * math.sin(a)
        x1, y1 = cx + r * math.cos(a), cy + r * math.sin(a)
        s.line(x0, y0, x1, y1, stroke=colour, stroke_opacity=0.15 + 0.85 * i / (n - 1),
               stroke_width=r * 0.16, stroke_linecap="round")


def glyph_group(s, draw, x, y, scale, colour, ground):
    """Draws a tab glyph (solid colours only) moved and scaled by a group transform."""
    tmp = Svg(120, 120, frame=False)
    draw(tmp, colour, ground)
    s.add(f'<g transform="translate({num(x)} {num(y)}) scale({scale})">' + "".join(tmp.body) + "</g>")


HELP_LEFT, HELP_WIDTH = 90, 920
HELP_SIZE, HELP_LEADING = 40, 57


def help_page(name, title, blocks):
    """One help picture: a title and blocks of ("p", text), ("h", heading) or ("i", term, text)."""
    s = Svg(PAGE_W, PAGE_H)
    full_ground(s, PAGE_W, PAGE_H)
    s.rect(30, 30, PAGE_W - 60, PAGE_H - 60, rx=30, fill="#1a1e24", stroke=PANEL_EDGE, stroke_width=2)
    # title with the info sign that opened the page
    s.circle(125, 140, 42, fill="#1b2027", stroke=ORANGE, stroke_width=5)
    s.circle(125, 118, 7, fill=WHITE)
    s.rect(118.5, 130, 13, 38, rx=5, fill=WHITE)
    if BOLD.width(title, 58) > 850:
        raise SystemExit(f"{name}: title too wide")
    s.text(title, 190, baseline_for_centre(140, 58), 58, BOLD, fill=WHITE)
    s.rect(HELP_LEFT, 215, HELP_WIDTH, 4, rx=2, fill=ORANGE)
    y = 300
    for block in blocks:
        kind = block[0]
        if kind == "p":
            y = s.paragraphs([block[1]], HELP_LEFT, y, HELP_WIDTH, HELP_SIZE, HELP_LEADING, REGULAR, TEXT, gap=26)
        elif kind == "h":
            y += 10
            s.text(block[1], HELP_LEFT, y, 44, BOLD, fill=ORANGE)
            y += HELP_LEADING + 6
        elif kind == "i":
            s.rect(HELP_LEFT, y - 30, 8, 34, rx=3, fill=ORANGE)
            s.text(block[1], HELP_LEFT + 26, y, HELP_SIZE, BOLD, fill=WHITE)
            y += HELP_LEADING
            y = s.paragraphs([block[2]], HELP_LEFT + 26, y, HELP_WIDTH - 26, HELP_SIZE, HELP_LEADING, REGULAR,
                             TEXT_DIM, gap=26)
    if y > 1700:  # y is one line and a gap below the last baseline; the footer rule is at 1718
        raise SystemExit(f"{name}: text runs to {y}, past the page")
    print(f"  {name}: text ends at {y:.0f}")
    s.line(HELP_LEFT, 1718, HELP_LEFT + HELP_WIDTH, 1718, stroke=DIVIDER, stroke_width=2)
    s.text("Click anywhere to close", PAGE_W / 2, 1768, SIZE_CAPTION, REGULAR, "middle", TEXT_FAINT)
    save(name, s)


def help_pages():
    help_page("HelpInputSensitivity", "String sensitivity", [
        ("p", "Each string has its own sensitivity, from 1 to 16: how strongly the controller reacts to that string."),
        ("p", "The bar beside a string lights up as you play it. Play each string as hard as you normally do and "
              "watch its bar."),
        ("i", "Raise it (up arrow)", "when notes on that string are missed or come out weak."),
        ("i", "Lower it (down arrow)", "when the string sounds notes you did not play, or when playing the strings "
                                       "next to it sets it off."),
        ("p", "The values are kept in the controller and apply to every patch."),
    ])
    help_page("HelpInputPlayStyle", "Play style", [
        ("p", "Play style sets how the controller responds to your picking attack. The slider has ten positions."),
        ("p", "Try a few positions while you play, and keep the one where every note you play comes through "
              "and no stray notes appear."),
        ("p", "Play style belongs to the current patch. It is sent to the controller at once and stored with the "
              "patch a second after you let go of the slider."),
    ])
    help_page("HelpInputHandPosition", "Hand-position monitor", [
        ("p", "The round button switches the controller's hand-position monitor on and off; it shows orange "
              "with a white centre while the monitor is on."),
        ("p", "The setting is kept in the controller and applies to every patch."),
        ("p", "A controller button can also switch the monitor on and off: choose that action under "
              "Controller buttons on the Settings page."),
    ])
    help_page("HelpOutputChannelMode", "Channel mode", [
        ("p", "How the notes of the six strings are spread over MIDI channels."),
        ("i", "Single channel", "all six strings play on one MIDI channel. This suits most instruments."),
        ("i", "Multi-channel", "each string plays on a MIDI channel of its own, so a bend on one string leaves "
                               "the notes of the other strings alone. Use it with instruments that receive on "
                               "several channels at once."),
        ("p", "The choice belongs to the current patch and is stored with it."),
    ])
    help_page("HelpOutputTranspose", "Transpose", [
        ("p", "Moves every note you play up or down, by as much as 24 semitones (two octaves) either way."),
        ("i", "Arrows", "raise or lower the transpose by one step."),
        ("i", "semitone steps", "each step is one semitone, and the amount is shown in semitones."),
        ("i", "octave steps", "each step is a whole octave, and the amount is shown in octaves. Choosing octave "
                              "steps rounds the transpose to the nearest octave."),
        ("p", "Transpose belongs to the current patch and is stored with it."),
    ])
    help_page("HelpOutputBendRange", "Pitch-bend range", [
        ("p", "How far the pitch moves at a full pitch bend. Set the same range in the instrument that plays "
              "the notes, so that a bend on the guitar and the bend you hear match."),
        ("i", "\u00b12", "two semitones up or down, the usual range of many instruments."),
        ("i", "\u00b112", "one octave up or down."),
        ("i", "custom", "any range from 0 to 24 semitones, set with the arrows. The arrows apply the new range "
                        "at once."),
        ("p", "The range is stored with the current patch and also sent to the controller's own settings."),
    ])
    help_page("HelpOutputBendMode", "Bend mode", [
        ("p", "What happens when you bend a string."),
        ("i", "Trigger", "pitch bends are off; a bend starts a new note on the nearest semitone."),
        ("i", "Auto", "a bend is sent as a pitch bend when the controller detects one; otherwise the note moves "
                      "to the nearest semitone."),
        ("i", "Smooth", "pitch bends are always on, so every change of pitch is sent. For players with "
                        "steady intonation."),
        ("i", "Step", "pitch bends are off; a bend glides the note to the nearest semitone."),
        ("p", "The line under the buttons describes the mode chosen. Bend mode belongs to the current patch."),
    ])
    help_page("HelpOutputDynamics", "Dynamics", [
        ("p", "How much the strength of your picking changes the loudness (velocity) of the notes."),
        ("i", "Towards the left", "your picking strength changes the velocity less."),
        ("i", "Towards the right", "your picking strength changes the velocity more."),
        ("p", "Dynamics belongs to the current patch. It is sent to the controller at once and stored with the "
              "patch a second after you let go of the slider."),
    ])
    help_page("HelpTuner", "Tuner", [
        ("p", "Play one string at a time and let it ring."),
        ("i", "Note", "the nearest note, in the window on the right."),
        ("i", "Number", "how far the string is from that note, in cents (hundredths of a semitone); below "
                        "zero means flat."),
        ("i", "Arrows", "the left arrow shows a flat string: tune it up. The right arrow shows a sharp string: "
                        "tune it down. Both turn blue when the string is in tune."),
        ("i", "Needle", "leans left when the string is flat and right when it is sharp, and stands upright "
                        "when it is in tune."),
        ("p", "The tuner works from the reference pitch set below it."),
    ])
    help_page("HelpOpenStringTuning", "Pitch and tuning", [
        ("h", "Reference pitch"),
        ("p", "The pitch of the note A that the tuner and the controller work from, normally 440 Hz. The "
              "arrows move it one cent at a time, from 415.6 Hz to 465.9 Hz."),
        ("h", "Open-string tuning"),
        ("p", "Tells the controller how each string is tuned when played open, so that the notes it sends match "
              "what you play. The arrows raise or lower a string by a semitone, from 4 semitones down to 5 up; "
              "the name shows the note that open string now plays."),
        ("p", "For a drop-D tuning, lower string 6 by two semitones, to D."),
        ("p", "Both are kept in the controller and apply to every patch."),
    ])
    help_page("HelpSettingsButtons", "Controller buttons", [
        ("p", "Choose what the controller's buttons do; which ones are offered depends on the receiver."),
        ("i", "Wireless receiver", "the up/down switch, the Exit button and the Enter button."),
        ("i", "Zevir and USB receivers", "the up/down switch, and up and down pressed together."),
        ("h", "The up/down switch can"),
        ("p", "step the program; transpose by semitones or by octaves; switch the bend range (up) and the bend "
              "mode (down); or switch the channel mode (up) and the bend mode (down)."),
        ("h", "A button can"),
        ("p", "switch the channel mode, the bend range (\u00b12 or \u00b112) or the hand-position monitor; switch "
              "the bend mode between Auto and Trigger, or through all four modes; or set one bend mode."),
        ("p", "A choice is sent to the controller at once."),
    ])


def fetching_screen():
    s = Svg(PAGE_W, PAGE_H)
    full_ground(s, PAGE_W, PAGE_H)
    spinner(s, 550, 700, 110, ORANGE)
    s.text("Fetching controller settings", 550, 940, 52, BOLD, "middle", WHITE)
    s.text("The settings are being read", 550, 1040, 40, REGULAR, "middle", TEXT_DIM)
    s.text("from the controller. This takes a moment.", 550, 1100, 40, REGULAR, "middle", TEXT_DIM)
    save("FetchingSettings", s)


def canvas_screen(name, title, lines, colour, picture):
    """A screen over the whole canvas (drawn slightly larger than it, so it overhangs)."""
    s = Svg(1100, 2000)
    full_ground(s, 1100, 2000)
    k = 560 / WORDMARK_GRID_W
    wordmark(s, 550 - WORDMARK_GRID_W * k / 2 + 5.5 * k, 150, k, "#f3f5f7", ORANGE)
    picture(s)
    s.text(title, 550, 1240, 60, BOLD, "middle", WHITE)
    y = 1340
    for line in lines:
        if REGULAR.width(line, 40) > 980:
            raise SystemExit(f"{name}: line too wide: {line}")
        s.text(line, 550, y, 40, REGULAR, "middle", TEXT_DIM)
        y += 60
    s.rect(470, 1640, 160, 6, rx=3, fill=colour)
    save(name, s)


def link_picture(s, broken):
    """Controller, receiver and computer in a row, joined by links."""
    y = 850
    # controller on the guitar
    s.rect(150, y - 70, 180, 140, rx=26, fill="#242a32", stroke="#4a5360", stroke_width=4)
    for i in range(6):
        s.line(175 + i * 26, y - 95, 175 + i * 26, y + 95, stroke="#8d949c", stroke_width=3)
    s.rect(165, y - 28, 150, 56, rx=20, fill="#1a1e24", stroke=ORANGE, stroke_width=5)
    # receiver
    s.rect(480, y - 45, 140, 90, rx=16, fill="#242a32", stroke="#4a5360", stroke_width=4)
    s.circle(520, y, 9, fill=BLUE if not broken else "#3b4754")
    s.line(545, y, 590, y, stroke="#4a5360", stroke_width=6, stroke_linecap="round")
    # computer
    s.rect(770, y - 85, 200, 130, rx=12, fill="#242a32", stroke="#4a5360", stroke_width=4)
    s.rect(790, y - 65, 160, 90, rx=6, fill="#101317")
    s.rect(845, y + 45, 50, 22, fill="#4a5360")
    s.rect(810, y + 67, 120, 10, rx=5, fill="#4a5360")
    if broken:
        for x0 in (345, 635):
            s.line(x0, y, x0 + 120, y, stroke=TEXT_FAINT, stroke_width=6, stroke_dasharray="14 14",
                   stroke_linecap="round")
        cx = 405
        s.circle(cx, y, 30, fill="#2a1a12", stroke=ORANGE, stroke_width=5)
        s.line(cx - 12, y - 12, cx + 12, y + 12, stroke=ORANGE, stroke_width=6, stroke_linecap="round")
        s.line(cx - 12, y + 12, cx + 12, y - 12, stroke=ORANGE, stroke_width=6, stroke_linecap="round")
    else:
        for x0 in (345, 635):
            s.line(x0, y, x0 + 120, y, stroke=BLUE, stroke_width=6, stroke_linecap="round")
        spinner(s, 550, 1060, 70, BLUE)


def canvas_screens():
    canvas_screen("NoControllerScreen", "No controller connected",
                  ["Plug the receiver into a USB port of this",
                   "computer and switch on the controller",
                   "on your guitar. This screen goes away as",
                   "soon as the controller answers."],
                  ORANGE, lambda s: link_picture(s, True))
    canvas_screen("BusyScreen", "Sending to the controller",
                  ["Patches are being transferred to the",
                   "controller. Please wait until the",
                   "transfer has finished."],
                  BLUE, lambda s: link_picture(s, False))


def about_page():
    s = Svg(PAGE_W, PAGE_H)
    full_ground(s, PAGE_W, PAGE_H)
    s.rect(30, 30, PAGE_W - 60, PAGE_H - 60, rx=30, fill="#1a1e24", stroke=PANEL_EDGE, stroke_width=2)
    k = 620 / WORDMARK_GRID_W
    wordmark(s, 550 - WORDMARK_GRID_W * k / 2 + 5.5 * k, 110, k, "#f3f5f7", ORANGE)
    s.text("Kelvarin Utility", 550, 400, 56, BOLD, "middle", WHITE)
    s.text("Sets up and watches your guitar-to-MIDI system:", 550, 480, 36, REGULAR, "middle", TEXT_DIM)
    s.text("the controller on the guitar, its receiver and the", 550, 532, 36, REGULAR, "middle", TEXT_DIM)
    s.text("Stompel foot controller.", 550, 584, 36, REGULAR, "middle", TEXT_DIM)
    s.rect(HELP_LEFT, 650, HELP_WIDTH, 4, rx=2, fill=ORANGE)

    glyphs = TAB_GLYPHS
    rows = [("Output", "Channel mode, transpose, pitch bends", "and dynamics of the MIDI you play."),
            ("Input", "Each string's sensitivity, the play style", "and the hand-position monitor."),
            ("Tuner", "A tuner, the reference pitch", "and the tuning of the open strings."),
            ("Settings", "Versions, links and what the", "controller's buttons do.")]
    y = 720
    for page, line1, line2 in rows:
        s.rect(HELP_LEFT, y, 150, 150, rx=30, fill="#242a32", stroke="#3a424d", stroke_width=3)
        glyph_group(s, glyphs[page], HELP_LEFT + 9, y + 9, 1.1, "#ffab4a", "#242a32")
        s.text(page, 290, y + 52, 42, BOLD, fill=WHITE)
        s.text(line1, 290, y + 104, 34, REGULAR, fill=TEXT_DIM)
        s.text(line2, 290, y + 148, 34, REGULAR, fill=TEXT_DIM)
        y += 210
    s.line(HELP_LEFT, 1718, HELP_LEFT + HELP_WIDTH, 1718, stroke=DIVIDER, stroke_width=2)
    s.text("Click anywhere to close", PAGE_W / 2, 1768, SIZE_CAPTION, REGULAR, "middle", TEXT_FAINT)
    save("AboutPage", s)


# The version text of the splash is painted under the picture, right-aligned 10 pixels from the
# right edge with its top at 385 of 800 pixels, in the regular typeface at height 16; the picture
# is fitted into the 440 x 800 window less 3 pixels all round, so it is drawn at 434 / 1100.
SPLASH_FIT = 434 / 1100
SPLASH_TOP = 3 + (794 - 2000 * SPLASH_FIT) / 2


def splash():
    s = Svg(1100, 2000)
    text_w = REGULAR.width("Version 1.1.29", 16 / (2384 / 2048))
    hole_x = (430 - text_w - 14 - 3) / SPLASH_FIT
    hole_y0 = (385 - 6 - SPLASH_TOP) / SPLASH_FIT
    hole_y1 = (385 + 16 + 6 - SPLASH_TOP) / SPLASH_FIT
    # the ground with a see-through window where the version text shows
    d = (f"M0 0H1100V{num(hole_y0)}H{num(hole_x)}V{num(hole_y1)}H1100V2000H0Z")
    s.path(d, fill=s.linear(0, 0, 0, 2000, [(0, "#1e232a"), (0.5, "#15181d"), (1, "#0d0f12")]))
    s.rect(hole_x - 2, hole_y0 - 2, 1100 - hole_x, hole_y1 - hole_y0 + 4, rx=12,
           fill="none", stroke="#2d343d", stroke_width=3)
    # a glow behind the wordmark
    s.circle(550, 700, 520, fill=s.radial(550, 700, 520, [(0, (ORANGE, 0.10)), (1, (ORANGE, 0))]))
    k = 860 / WORDMARK_GRID_W
    wordmark(s, 550 - WORDMARK_GRID_W * k / 2 + 5.5 * k, 560, k, "#f3f5f7", ORANGE)
    s.text("UTILITY", 550, 880, 44, BOLD, "middle", TEXT_DIM, spacing=18)
    mid = (hole_y0 + hole_y1) / 2
    s.rect(90, mid - 2, hole_x - 130, 4, rx=2, fill=s.linear(90, 0, hole_x - 40, 0, [(0, (ORANGE, 0)), (1, ORANGE)]))
    s.text("guitar to MIDI", 550, 1700, 40, REGULAR, "middle", TEXT_FAINT, spacing=6)
    save("Splash", s)


def main():
    os.makedirs(OUT, exist_ok=True)
    midi_lights()
    battery()
    info_icon()
    step_arrows("Arrow", 80.76, 40.76, 12, 30, 17)
    step_arrows("WideArrow", 130.76, 45.76, 14, 34, 19)
    rings()
    link_buttons()
    string_meter()
    channel_buttons()
    bend_mode_buttons()
    tuner_arrows()
    tuner_needle()
    tab_icons()
    logo()
    input_background()
    output_background()
    tuner_background()
    for kind in ("Original", "Zevir", "Usb"):
        settings_background(kind)
    canvas_background()
    help_pages()
    fetching_screen()
    canvas_screens()
    about_page()
    splash()
    print(f"wrote {len(written)} pictures to {os.path.normpath(OUT)}")


if __name__ == "__main__":
    main()

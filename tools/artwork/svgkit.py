"""Small helpers for writing the program's SVG artwork.

Only what the program's SVG reader understands is written: svg, g, path, rect,
circle, ellipse, line, polygon and gradients with absolute (userSpaceOnUse)
coordinates, all attributes inline. Text is turned into outline paths here, so
the pictures look the same whatever fonts a computer has.
"""

from fontTools.pens.recordingPen import RecordingPen
from fontTools.ttLib import TTFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu/"


def num(v):
    """A coordinate with at most one decimal, no trailing zeros."""
    s = f"{v:.1f}"
    if s.endswith(".0"):
        s = s[:-2]
    if s == "-0":
        s = "0"
    return s


def num2(v):
    s = f"{v:.2f}".rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


class Face:
    """One font file: glyph outlines, advances and pair kerning."""

    def __init__(self, file_name):
        self.font = TTFont(FONT_DIR + file_name)
        self.upem = self.font["head"].unitsPerEm
        self.cmap = self.font.getBestCmap()
        self.glyphs = self.font.getGlyphSet()
        self.hmtx = self.font["hmtx"]
        kern = {}
        if "kern" in self.font:
            for table in self.font["kern"].kernTables:
                kern.update(table.kernTable)
        self.kern = kern
        self.outlines = {}

    def glyph_name(self, ch):
        return self.cmap.get(ord(ch), ".notdef")

    def outline(self, name):
        if name not in self.outlines:
            pen = RecordingPen()
            self.glyphs[name].draw(pen)
            self.outlines[name] = pen.value
        return self.outlines[name]

    def layout(self, text, size, spacing=0.0):
        """Yields (glyph name, x offset) in design units and returns the width."""
        scale = size / self.upem
        x = 0.0
        placed = []
        prev = None
        for ch in text:
            name = self.glyph_name(ch)
            if prev is not None:
                x += self.kern.get((prev, name), 0) * scale
            placed.append((name, x))
            x += self.hmtx[name][0] * scale + spacing
            prev = name
        width = x - spacing if text else 0.0
        return placed, width

    def width(self, text, size, spacing=0.0):
        return self.layout(text, size, spacing)[1]


REGULAR = Face("DejaVuSans.ttf")
BOLD = Face("DejaVuSans-Bold.ttf")


class PathWriter:
    """Writes path data with relative moves between rounded points (no drift)."""

    def __init__(self):
        self.parts = []
        self.cur = (0.0, 0.0)
        self.start = (0.0, 0.0)

    @staticmethod
    def r(p):
        return (round(p[0], 1), round(p[1], 1))

    def rel(self, p):
        return f"{num(p[0] - self.cur[0])} {num(p[1] - self.cur[1])}"

    def move(self, p):
        p = self.r(p)
        self.parts.append("m" + self.rel(p))
        self.cur = p
        self.start = p

    def line(self, p):
        p = self.r(p)
        if p != self.cur:
            self.parts.append("l" + self.rel(p))
            self.cur = p

    def quad(self, c, p):
        c, p = self.r(c), self.r(p)
        self.parts.append("q" + self.rel(c) + " " + self.rel(p))
        self.cur = p

    def cubic(self, c1, c2, p):
        c1, c2, p = self.r(c1), self.r(c2), self.r(p)
        self.parts.append("c" + self.rel(c1) + " " + self.rel(c2) + " " + self.rel(p))
        self.cur = p

    def close(self):
        self.parts.append("z")
        self.cur = self.start

    def data(self):
        d = "".join(self.parts)
        return "M" + d[1:] if d.startswith("m") else d


def text_path_data(text, x, y, size, face=REGULAR, anchor="start", spacing=0.0, writer=None):
    """Outline data of one line of text; y is the baseline."""
    placed, width = face.layout(text, size, spacing)
    if anchor == "middle":
        x -= width / 2
    elif anchor == "end":
        x -= width
    scale = size / face.upem
    w = writer or PathWriter()

    def tp(pt, ox):
        return (x + ox + pt[0] * scale, y - pt[1] * scale)

    for name, ox in placed:
        for op, args in face.outline(name):
            if op == "moveTo":
                w.move(tp(args[0], ox))
            elif op == "lineTo":
                w.line(tp(args[0], ox))
            elif op == "qCurveTo":
                pts = [tp(a, ox) for a in args if a is not None]
                # implied on-curve points between consecutive off-curve points
                for i in range(len(pts) - 1):
                    c = pts[i]
                    if i < len(pts) - 2:
                        nxt = pts[i + 1]
                        end = ((c[0] + nxt[0]) / 2, (c[1] + nxt[1]) / 2)
                    else:
                        end = pts[-1]
                    w.quad(c, end)
            elif op == "curveTo":
                w.cubic(*[tp(a, ox) for a in args])
            elif op == "closePath" or op == "endPath":
                w.close()
    return w, width


def wrap(text, width, size, face=REGULAR):
    """Greedy line breaking of one paragraph."""
    words = text.split()
    lines, line = [], ""
    for word in words:
        trial = word if not line else line + " " + word
        if face.width(trial, size) <= width or not line:
            line = trial
        else:
            lines.append(line)
            line = word
    if line:
        lines.append(line)
    return lines


def attrs(**kw):
    out = []
    for k, v in kw.items():
        if v is None:
            continue
        k = k.rstrip("_").replace("_", "-")
        if isinstance(v, float):
            v = num2(v)
        out.append(f'{k}="{v}"')
    return " ".join(out)


class Svg:
    """One picture: its view box is its design size."""

    def __init__(self, width, height, frame=True):
        self.width = width
        self.height = height
        self.defs = []
        self.body = []
        self.ids = 0
        if frame:
            # An invisible rectangle over the whole view box: the program measures a
            # picture by what it draws, so this keeps its size equal to the view box.
            self.body.append(f'<rect x="0" y="0" width="{num2(width)}" height="{num2(height)}" fill="none"/>')

    def _id(self, prefix):
        self.ids += 1
        return f"{prefix}{self.ids}"

    def linear(self, x1, y1, x2, y2, stops):
        gid = self._id("g")
        s = "".join(self._stop(o, c) for o, c in stops)
        self.defs.append(f'<linearGradient id="{gid}" gradientUnits="userSpaceOnUse" '
                         f'x1="{num(x1)}" y1="{num(y1)}" x2="{num(x2)}" y2="{num(y2)}">{s}</linearGradient>')
        return f"url(#{gid})"

    def radial(self, cx, cy, r, stops):
        gid = self._id("r")
        s = "".join(self._stop(o, c) for o, c in stops)
        self.defs.append(f'<radialGradient id="{gid}" gradientUnits="userSpaceOnUse" '
                         f'cx="{num(cx)}" cy="{num(cy)}" r="{num(r)}">{s}</radialGradient>')
        return f"url(#{gid})"

    @staticmethod
    def _stop(offset, colour):
        if isinstance(colour, tuple):
            c, a = colour
            return f'<stop offset="{num2(offset)}" stop-color="{c}" stop-opacity="{num2(a)}"/>'
        return f'<stop offset="{num2(offset)}" stop-color="{colour}"/>'

    def add(self, element):
        self.body.append(element)

    def rect(self, x, y, w, h, rx=0, **kw):
        r = f' rx="{num(rx)}" ry="{num(rx)}"' if rx else ""
        self.add(f'<rect x="{num(x)}" y="{num(y)}" width="{num(w)}" height="{num(h)}"{r} {attrs(**kw)}/>')

    def circle(self, cx, cy, r, **kw):
        self.add(f'<circle cx="{num(cx)}" cy="{num(cy)}" r="{num(r)}" {attrs(**kw)}/>')

    def ellipse(self, cx, cy, rx, ry, **kw):
        self.add(f'<ellipse cx="{num(cx)}" cy="{num(cy)}" rx="{num(rx)}" ry="{num(ry)}" {attrs(**kw)}/>')

    def line(self, x1, y1, x2, y2, **kw):
        self.add(f'<line x1="{num(x1)}" y1="{num(y1)}" x2="{num(x2)}" y2="{num(y2)}" {attrs(**kw)}/>')

    def path(self, d, **kw):
        self.add(f'<path d="{d}" {attrs(**kw)}/>')

    def polygon(self, pts, **kw):
        p = " ".join(f"{num(x)},{num(y)}" for x, y in pts)
        self.add(f'<polygon points="{p}" {attrs(**kw)}/>')

    def polyline(self, pts, **kw):
        p = " ".join(f"{num(x)},{num(y)}" for x, y in pts)
        self.add(f'<polyline points="{p}" {attrs(**kw)}/>')

    def text(self, s, x, y, size, face=REGULAR, anchor="start", fill="#ffffff", spacing=0.0, **kw):
        """One line of text as an outline path; returns its width."""
        if not s:
            return 0.0
        w, width = text_path_data(s, x, y, size, face, anchor, spacing)
        self.path(w.data(), fill=fill, **kw)
        return width

    def paragraphs(self, items, x, y, width, size, leading, face=REGULAR, fill="#ffffff", gap=None):
        """Wrapped text blocks, one path per block; returns the y below the last line."""
        gap = leading * 0.5 if gap is None else gap
        for item in items:
            w = PathWriter()
            for line in wrap(item, width, size, face):
                text_path_data(line, x, y, size, face, "start", 0.0, w)
                y += leading
            self.path(w.data(), fill=fill)
            y += gap
        return y

    def xml(self):
        defs = f"<defs>{''.join(self.defs)}</defs>\n" if self.defs else ""
        body = "\n".join(self.body)
        return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{num2(self.width)}" height="{num2(self.height)}" '
                f'viewBox="0 0 {num2(self.width)} {num2(self.height)}">\n{defs}{body}\n</svg>\n')

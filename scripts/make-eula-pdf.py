#!/usr/bin/env python3
"""Typesets data/eula/ov-eula.txt as a plain PDF: scripts/make-eula-pdf.py [IN] [OUT].

One Helvetica font, A4 pages, 11-point text; headings are set bold. The
output is deterministic, so the committed PDF changes only when the text does.
"""
import sys
import textwrap

SRC = sys.argv[1] if len(sys.argv) > 1 else "data/eula/ov-eula.txt"
DST = sys.argv[2] if len(sys.argv) > 2 else "data/linux_amd64/ov-eula.pdf"
WIDTH, HEIGHT, MARGIN, LEADING, SIZE = 595, 842, 56, 14, 11
LINES_PER_PAGE = (HEIGHT - 2 * MARGIN) // LEADING


def escape(s):
    return s.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def layout(text):
    """Returns pages of (bold, line) pairs; a short first line of a paragraph is its heading."""
    lines = []
    for para in text.split("\n\n"):
        rows = para.split("\n")
        if len(rows) > 1 and len(rows[0]) < 40:
            lines.append((True, rows[0]))
            rows = rows[1:]
        body = " ".join(rows)
        bold = body.isupper()
        lines.extend((bold, w) for w in textwrap.wrap(body, 92))
        lines.append((False, ""))
    return [lines[i:i + LINES_PER_PAGE] for i in range(0, len(lines), LINES_PER_PAGE)]


def main():
    pages = layout(open(SRC, encoding="ascii").read().strip())
    objs = ["<< /Type /Catalog /Pages 2 0 R >>", None,
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>"]
    kids = []
    for page in pages:
        ops = ["BT", f"{LEADING} TL", f"{MARGIN} {HEIGHT - MARGIN} Td"]
        for bold, line in page:
            font = "/F2" if bold else "/F1"
            ops.append(f"{font} {SIZE} Tf ({escape(line)}) Tj T*")
        ops.append("ET")
        stream = "\n".join(ops).encode("ascii")
        objs.append(f"<< /Length {len(stream)} >>\nstream\n".encode("ascii") + stream + b"\nendstream")
        content = len(objs)
        objs.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {WIDTH} {HEIGHT}] "
                    f"/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents {content} 0 R >>")
        kids.append(len(objs))
    objs[1] = f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] /Count {len(kids)} >>"

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        body = body if isinstance(body, bytes) else body.encode("ascii")
        out += f"{i} 0 obj\n".encode("ascii") + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n".encode("ascii")
    for off in offsets:
        out += f"{off:010d} 00000 n \n".encode("ascii")
    out += f"trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode("ascii")
    open(DST, "wb").write(out)


if __name__ == "__main__":
    main()
